// Test fixtures for the table of listed names.
#include "listed_fixture.h"
#include <cstring>
#include "base.h"

// The hex digits come first and each name follows in order, so a name starts at hex.size() plus
// the lengths of the names before it. For example, with 32 digits, "file7" starts at 32 and the
// next name at 37.
void list_names(listed_folder* f, algorithm a, const std::vector<std::string>& names, const std::string& hex)
{
    std::string text = hex;
    for (const std::string& name : names)
        text += name;
    text_release(&f->text[a]);
    text_append(&f->text[a], text.data(), text.size());
    size_t at = hex.size();
    for (const std::string& name : names) {
        // All of the text is appended before any listed_add call, so the name and digest pointers
        // point into the final buffer.
        listed_add(f, a, {f->text[a].bytes + at, name.size(), f->text[a].bytes, false});
        at += name.size();
    }
}
