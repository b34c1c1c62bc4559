// Preloaded into a program under test (LD_PRELOAD): records, in the order they happen, the
// writes, flushes and renames that the program makes under one directory, so a test can tell
// whether every file reached the disk before it was renamed into place and whether its folder
// was flushed after the rename, which nothing short of a power cut shows otherwise.
//
// WRITE_ORDER_UNDER names the directory (as the kernel names it, no symbolic links); only
// paths under it are recorded. WRITE_ORDER_LOG names the file the records go to, one a line:
//   write PATH        data written to a descriptor open on PATH
//   flush PATH        fsync or fdatasync of a descriptor open on PATH (a file or a folder)
//   rename OLD NEW    a rename that succeeded
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using WriteProc = ssize_t (*)(int, const void*, size_t);

WriteProc realWrite() {
    static WriteProc real = reinterpret_cast<WriteProc>(dlsym(RTLD_NEXT, "write"));
    return real;
}

bool watched(const std::string& path) {
    static const char* under = getenv("WRITE_ORDER_UNDER");
    if (!under || !*under) return false;
    const size_t length = strlen(under);
    return path.compare(0, length, under) == 0 && (path.size() == length || path[length] == '/');
}

std::string pathOf(int fd) {
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return "";
    return std::string(target, static_cast<size_t>(length));
}

// The log is opened once; each record is one append, so records of threads never interleave.
void record(const std::string& line) {
    static const int log = [] {
        const char* name = getenv("WRITE_ORDER_LOG");
        return name ? open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    if (log < 0) return;
    const std::string text = line + "\n";
    const int saved = errno;
    (void)!realWrite()(log, text.data(), text.size());
    errno = saved;
}

void recordFd(const char* what, int fd) {
    const std::string path = pathOf(fd);
    if (watched(path)) record(std::string(what) + " " + path);
}

std::string absolute(const char* path) {
    if (path[0] == '/') return path;
    char here[PATH_MAX];
    return getcwd(here, sizeof here) ? std::string(here) + "/" + path : std::string(path);
}

void recordRename(const char* oldpath, const char* newpath) {
    const std::string from = absolute(oldpath);
    const std::string to = absolute(newpath);
    if (watched(from) || watched(to)) record("rename " + from + " " + to);
}

using FlushProc = int (*)(int);

int flushRecorded(FlushProc real, int fd) {
    const int result = real(fd);
    if (result == 0) recordFd("flush", fd);
    return result;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t length) {
    const ssize_t written = realWrite()(fd, data, length);
    if (written > 0) recordFd("write", fd);
    return written;
}

extern "C" int fsync(int fd) {
    static FlushProc real = reinterpret_cast<FlushProc>(dlsym(RTLD_NEXT, "fsync"));
    return flushRecorded(real, fd);
}

extern "C" int fdatasync(int fd) {
    static FlushProc real = reinterpret_cast<FlushProc>(dlsym(RTLD_NEXT, "fdatasync"));
    return flushRecorded(real, fd);
}

extern "C" int rename(const char* oldpath, const char* newpath) {
    using Proc = int (*)(const char*, const char*);
    static Proc real = reinterpret_cast<Proc>(dlsym(RTLD_NEXT, "rename"));
    const int result = real(oldpath, newpath);
    if (result == 0 && oldpath && newpath) recordRename(oldpath, newpath);
    return result;
}
