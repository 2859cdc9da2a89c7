// The time to read a corpus as quillmar reads it, hashing nothing: every file
// opened and read to its end through the platform's reads of block bytes into
// one buffer, then closed. The paths come one a line on standard input; the
// whole list is read rounds times (the page cache warmed by the caller) and
// one line "read files=<n> bytes=<b> median_s=<s> min_s=<s>" is printed.
// Usage: read_speed [block-bytes] [rounds] < paths
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "platform.h"
#include "support.h"

static double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv)
{
    uint32_t block = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 8388608u;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    std::vector<std::string> paths;
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        std::string path(line);
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
            path.pop_back();
        if (!path.empty())
            paths.push_back(path);
    }
    uint8_t* buffer = static_cast<uint8_t*>(mem_alloc(block));

    uint64_t bytes = 0;
    std::vector<double> times;
    for (int round = 0; round < rounds; round++) {
        bytes = 0;
        double start = now_seconds();
        for (const std::string& path : paths) {
            plat_handle file = plat_file_open_read({nullptr, path.c_str(), path.c_str()}, nullptr, nullptr);
            if (file == invalid_handle) {
                fprintf(stderr, "read_speed: cannot open %s\n", path.c_str());
                return 4;
            }
            uint32_t got = 0;
            while (plat_file_read(file, buffer, block, &got) && got > 0)
                bytes += got;
            plat_file_close(file);
        }
        times.push_back(now_seconds() - start);
    }
    std::sort(times.begin(), times.end());
    printf("read files=%zu bytes=%llu median_s=%.3f min_s=%.3f\n", paths.size(),
           static_cast<unsigned long long>(bytes), times.empty() ? 0.0 : times[times.size() / 2],
           times.empty() ? 0.0 : times[0]);
    mem_free(buffer);
    return 0;
}
