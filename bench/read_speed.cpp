// The time to read a corpus, hashing nothing. The paths come one a line on
// standard input; the whole list is read rounds times and one line
// "read files=<n> bytes=<b> readers=<r> median_s=<s> min_s=<s>" is printed.
// With readers 0 (the default) every file is opened and read to its end
// through the platform's reads of block bytes into one buffer, as quillmar
// reads. With readers 1 or more that many threads take the files in list
// order, one file at a time each, with plain read(2) calls of block bytes
// into their own buffers: what the device gives without any help from
// quillmar, one file at a time or several at once.
// Usage: read_speed [block-bytes] [rounds] [readers] < paths
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include "platform.h"
#include "base.h"

static double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static uint64_t read_one_reader(const std::vector<std::string>& paths, uint8_t* buffer, uint32_t block)
{
    uint64_t bytes = 0;
    for (const std::string& path : paths) {
        plat_handle file = plat_file_open_read({nullptr, path.c_str(), path.c_str()}, nullptr, nullptr);
        if (file == invalid_handle) {
            fprintf(stderr, "read_speed: cannot open %s\n", path.c_str());
            exit(4);
        }
        uint32_t got = 0;
        while (plat_file_read(file, buffer, block, &got) && got > 0)
            bytes += got;
        plat_file_close(file);
    }
    return bytes;
}

static uint64_t read_many_readers(const std::vector<std::string>& paths, uint32_t block, int readers)
{
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> bytes{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++) {
        threads.emplace_back([&] {
            std::vector<uint8_t> buffer(block);
            uint64_t mine = 0;
            for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
                int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    fprintf(stderr, "read_speed: cannot open %s\n", paths[i].c_str());
                    exit(4);
                }
                ssize_t n;
                while ((n = read(fd, buffer.data(), block)) > 0)
                    mine += static_cast<uint64_t>(n);
                close(fd);
            }
            bytes += mine;
        });
    }
    for (std::thread& t : threads)
        t.join();
    return bytes;
}

int main(int argc, char** argv)
{
    uint32_t block = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 8388608u;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    int readers = argc > 3 ? std::max(0, atoi(argv[3])) : 0;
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
        double start = now_seconds();
        bytes = readers == 0 ? read_one_reader(paths, buffer, block) : read_many_readers(paths, block, readers);
        times.push_back(now_seconds() - start);
    }
    std::sort(times.begin(), times.end());
    printf("read files=%zu bytes=%llu readers=%d median_s=%.3f min_s=%.3f\n", paths.size(),
           static_cast<unsigned long long>(bytes), readers, times.empty() ? 0.0 : times[times.size() / 2],
           times.empty() ? 0.0 : times[0]);
    mem_free(buffer);
    return 0;
}
