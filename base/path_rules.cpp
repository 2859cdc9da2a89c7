// Name rules of Windows paths: letter case folded, one folder inside another.
#include "path_rules.h"

uint16_t fold_unit(uint16_t u)
{
    if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7) || (u >= 0x3B1 && u <= 0x3CB && u != 0x3C2) ||
        (u >= 0x430 && u <= 0x44F) || (u >= 0xFF41 && u <= 0xFF5A))
        return static_cast<uint16_t>(u - 0x20);
    if (u == 0xFF)
        return 0x178;
    if (u >= 0x450 && u <= 0x45F)
        return static_cast<uint16_t>(u - 0x50);
    // Latin Extended-A: pairs of upper then lower case, except where the pairs
    // start on an odd unit; the dotted and dotless i, kra and 'n stand alone.
    if ((u >= 0x100 && u <= 0x12F) || (u >= 0x132 && u <= 0x137) || (u >= 0x14A && u <= 0x177))
        return static_cast<uint16_t>(u & ~1u);
    if ((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E))
        return static_cast<uint16_t>(u & 1u ? u : u - 1);
    return u;
}

bool path_lies_in(const uint16_t* path, size_t path_length, const uint16_t* top, size_t top_length)
{
    if (top_length > 0 && top[top_length - 1] == '\\')
        top_length--;
    if (path_length < top_length)
        return false;
    for (size_t i = 0; i < top_length; i++)
        if (fold_unit(path[i]) != fold_unit(top[i]))
            return false;
    return path_length == top_length || path[top_length] == '\\';
}
