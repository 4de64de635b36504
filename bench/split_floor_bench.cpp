// The floor of the split benchmark: what reading the inputs and writing outputs of the
// converted files' sizes costs with the same file operations that smf98split uses, and
// nothing else. Each input is read whole; its output is a temporary file in the output
// directory, written, flushed to disk and renamed over the target; the directory is synced
// once, after the last rename.
//   bench_split_floor -d OUTDIR SIZES
// SIZES lists one "BYTES PATH" line per input: the size of the converted file to write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t Read_limit = 64 * 1024 * 1024;

bool read_input(const std::string& path, std::vector<unsigned char>* data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const size_t size = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    data->resize(std::min(size, Read_limit) + 1);
    size_t got = 0;
    for (;;) {
        const ssize_t r = ::read(fd, data->data() + got, data->size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    data->resize(got);
    return true;
}

bool write_output(int dir_fd, const std::string& name, const unsigned char* bytes, size_t size) {
    const std::string temp = ".floor-" + std::to_string(::getpid()) + ".tmp";
    const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < size;) {
        const ssize_t w = ::write(fd, bytes + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += static_cast<size_t>(w);
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0;
    if (!ok) ::unlinkat(dir_fd, temp.c_str(), 0);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "-d") != 0) {
        std::fprintf(stderr, "usage: %s -d OUTDIR SIZES\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[2];
    std::ifstream list(argv[3]);
    size_t size = 0;
    std::string path;
    std::vector<unsigned char> input;
    std::vector<unsigned char> output;
    int status = 0;
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        std::fprintf(stderr, "%s: can't open %s\n", argv[0], dir.c_str());
        return 1;
    }
    while (list >> size && std::getline(list >> std::ws, path)) {
        if (!read_input(path, &input) || input.empty()) {
            std::fprintf(stderr, "%s: can't read %s\n", argv[0], path.c_str());
            status = 1;
            continue;
        }
        // The input's bytes over and over, to the converted file's size.
        output.resize(size);
        for (size_t at = 0; at < size; at += input.size()) {
            std::memcpy(output.data() + at, input.data(), std::min(input.size(), size - at));
        }
        const std::string name = path.substr(path.rfind('/') + 1);
        if (!write_output(dir_fd, name, output.data(), output.size())) {
            std::fprintf(stderr, "%s: can't write %s/%s\n", argv[0], dir.c_str(), name.c_str());
            status = 1;
        }
    }
    if (::fsync(dir_fd) != 0) status = 1;
    ::close(dir_fd);
    return status;
}
