// The floor of a tree of many folders: a bare loop that does only what no
// program writing digest files can avoid, creating each folder's four digest
// files (one exclusive create, one write of a line and one close each, the
// files named after the folder, relative to the folder opened once). The
// folders come one a line on standard input, each holding no digest file yet;
// one line "create folders=<n> files=<f> seconds=<s>" is printed. A round is
// one run over a fresh copy of the tree, as each run of quillmar is: on a
// file system that has just freed many inodes, creating files is slower.
// Usage: create_floor < folders
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// quillmar's default algorithms: extension and the length of a line for a
// file named data.bin ("<hex> data.bin\r\n", "data.bin <crc>\r\n").
struct kind {
    const char* extension;
    size_t line_length;
};
static const kind kinds[] = {{".sfv", 19}, {".md5", 43}, {".sha1", 51}, {".sha256", 75}};

int main()
{
    std::vector<std::string> folders;
    char line[8192];
    while (fgets(line, sizeof line, stdin)) {
        std::string folder(line);
        while (!folder.empty() && folder.back() == '\n')
            folder.pop_back();
        if (!folder.empty())
            folders.push_back(folder);
    }
    char text[128];
    for (size_t i = 0; i < sizeof text; i++)
        text[i] = static_cast<char>('a' + i % 26);
    double start = now_seconds();
    for (const std::string& folder : folders) {
        int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            fprintf(stderr, "create_floor: cannot open %s\n", folder.c_str());
            return 4;
        }
        std::string base = folder.substr(folder.find_last_of('/') + 1);
        for (const kind& k : kinds) {
            std::string name = base + k.extension;
            int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                fprintf(stderr, "create_floor: cannot create %s/%s\n", folder.c_str(), name.c_str());
                return 4;
            }
            if (write(fd, text, k.line_length) != static_cast<ssize_t>(k.line_length))
                return 5;
            close(fd);
        }
        close(dir);
    }
    printf("create folders=%zu files=%zu seconds=%.3f\n", folders.size(), 4 * folders.size(), now_seconds() - start);
    return 0;
}
