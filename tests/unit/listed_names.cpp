/*
 * Joins the hex digits and the names into one mem_alloc block for algorithm a, then lists each
 * name with listed_add, pointing into that block and taking its digest from the block's start.
 */
#include "listed_names.h"
#include <cstring>
#include "base.h"

void list_names(listed_folder* f, algorithm a, const std::vector<std::string>& names, const std::string& hex)
{
    std::string text = hex;
    for (const std::string& name : names)
        text += name;
    // No terminating zero is copied, and text_capacity records exactly the text's size.
    f->text[a] = static_cast<char*>(mem_alloc(text.size()));
    f->text_capacity[a] = text.size();
    memcpy(f->text[a], text.data(), text.size());
    size_t at = hex.size();
    for (const std::string& name : names) {
        listed_add(f, a, {f->text[a] + at, name.size(), f->text[a], false});
        at += name.size();
    }
}
