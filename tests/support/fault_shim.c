/* A preloaded library (LD_PRELOAD) that counts the calls by which a program changes files, and
 * can end the program at the entry of any one of them, as a kill at that moment would.
 *
 * Environment:
 *   VELMO_FAULT_TRACE=FILE  every counted call appends one line "N name target" to FILE as it
 *                           is made (so a killed or crashed run still leaves its trace); the
 *                           call at which the run is ended is written "N name target killed".
 *   VELMO_FAULT_AT=N        the Nth counted call (from 1, over all kinds in order) is not made:
 *                           the process ends there with _exit(137).
 *   VELMO_FAULT_CHANGE_AT=N with VELMO_FAULT_CHANGE=FILE
 *                           at the entry of the Nth counted call, one byte ("!") is appended
 *                           to FILE, as another program changing it at that moment would; the
 *                           call is then made as any other.
 *   VELMO_FAULT_ALL=1       also count writes to pipes, terminals, sockets and character
 *                           devices (the console); by default they are not counted.
 *   VELMO_FAULT_PROGRAM=P   only a process whose program is named P (velmo, not the setpriv
 *                           that starts it, nor a helper it starts) counts, is ended, and has
 *                           the fixed clock; by default every process that loads the shim.
 *   VELMO_FAULT_CLOCK=S     the wall clock stands at S seconds after the epoch (time,
 *                           gettimeofday, clock_gettime of the real-time clocks), so that two
 *                           runs stamp the same directory entry times and their images can be
 *                           compared byte for byte; the other clocks go on.
 *
 * What is counted: every write-family entry point glibc 2.36 exports (the write, pwrite, writev
 * and pwritev kinds, truncation, the syncs, msync, rename, link, unlink, remove, rmdir, mkdir,
 * symlink, the mode, owner and time changes, copy_file_range, sendfile, fallocate,
 * sync_file_range) and the opens that create or truncate (O_CREAT, O_TRUNC, O_TMPFILE, creat).
 * A call on a descriptor counts when the descriptor is a regular file, a directory or a block
 * device: a write to the console changes no medium, so the state a kill there leaves is the
 * one a kill at the next counted call leaves, and counting it would only repeat runs.
 *
 * Why _exit(137) and not a real signal: nothing of the program runs after it (no handler, no
 * atexit, no destructor, no buffered output flushed), the kernel closes the descriptors and
 * drops the locks exactly as after SIGKILL, and 137 is what a shell shows for a process killed
 * by SIGKILL; yet an exit code, unlike the signal, tells the shim's kill apart from one by
 * something else (a test timeout, the OOM killer). The data already written stays in the page
 * cache, as after a kill: this models a killed process, not a power cut.
 *
 * What is not seen: calls that glibc makes inside itself (stdio's fwrite and fclose to a FILE,
 * the dynamic loader's own system calls before main), and stores into a shared mapping until
 * its msync. Calls made before this library's constructor are counted as any other: every
 * wrapper sets itself up on its first call. The count is kept with atomic operations, so
 * threads that change files at once each get a number of their own. A forked child inherits
 * the count reached so far and goes on counting on its own; a program it executes starts
 * again from 1 (VELMO_FAULT_PROGRAM leaves such programs alone).
 */
#define _GNU_SOURCE
/* The wrappers below must be real functions, never the fortified inline forms. */
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static pthread_once_t configured = PTHREAD_ONCE_INIT;
static unsigned long fault_at;
static unsigned long change_at;
static char change_path[4096];
static int count_all;
static char trace_path[4096];
static unsigned long counter;
static int clock_fixed;
static time_t clock_seconds;

static int active = 1;

static void Configure(void) {
    const char* program = getenv("VELMO_FAULT_PROGRAM");
    if (program != NULL && *program != '\0' &&
        strcmp(program, program_invocation_short_name) != 0) {
        active = 0;
        return;
    }
    const char* at = getenv("VELMO_FAULT_AT");
    if (at != NULL && *at != '\0') {
        fault_at = strtoul(at, NULL, 10);
    }
    const char* change = getenv("VELMO_FAULT_CHANGE");
    const char* change_number = getenv("VELMO_FAULT_CHANGE_AT");
    if (change != NULL && strlen(change) < sizeof change_path && change_number != NULL) {
        strcpy(change_path, change);
        change_at = strtoul(change_number, NULL, 10);
    }
    const char* all = getenv("VELMO_FAULT_ALL");
    count_all = all != NULL && strcmp(all, "1") == 0;
    const char* clock = getenv("VELMO_FAULT_CLOCK");
    if (clock != NULL && *clock != '\0') {
        clock_fixed = 1;
        clock_seconds = (time_t)strtoll(clock, NULL, 10);
    }
    const char* trace = getenv("VELMO_FAULT_TRACE");
    if (trace != NULL && strlen(trace) < sizeof trace_path) {
        strcpy(trace_path, trace);
    }
}

__attribute__((constructor)) static void FaultShimStart(void) {
    pthread_once(&configured, Configure);
}

static void* Real(void** slot, const char* name) {
    void* function = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (function == NULL) {
        function = dlsym(RTLD_NEXT, name);
        if (function == NULL) {
            static const char message[] = "fault_shim: a wrapped function is missing\n";
            syscall(SYS_write, 2, message, sizeof message - 1);
            _exit(127);
        }
        __atomic_store_n(slot, function, __ATOMIC_RELEASE);
    }
    return function;
}

/* Inside a wrapper: real_NAME, the function of that name that the wrapper hides. */
#define REAL(name)                 \
    static void* real_slot_##name; \
    __typeof__(&name) real_##name = (__typeof__(&name))Real(&real_slot_##name, #name)

/* The host path of a descriptor, for the trace only. */
static void DescriptorPath(int fd, char* out, size_t size) {
    char link[64];
    if (fd == AT_FDCWD) {
        snprintf(out, size, ".");
        return;
    }
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const long length = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
    if (length < 0) {
        snprintf(out, size, "fd%d", fd);
        return;
    }
    out[length] = '\0';
}

static void PathAt(int dirfd, const char* path, char* out, size_t size) {
    if (path == NULL) {
        DescriptorPath(dirfd, out, size);
        return;
    }
    if (path[0] == '/' || dirfd == AT_FDCWD) {
        snprintf(out, size, "%s", path);
        return;
    }
    char directory[2048];
    DescriptorPath(dirfd, directory, sizeof directory);
    snprintf(out, size, "%s/%s", directory, path);
}

/* A call on this descriptor changes a medium (or may: the descriptor's kind cannot be read). */
static int ChangesMedium(int fd) {
    pthread_once(&configured, Configure);
    if (!active) {
        return 0;
    }
    if (count_all) {
        return 1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return 1;
    }
    return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode) || S_ISBLK(status.st_mode);
}

/* Counts one call; ends the process when it is the one to kill. */
static void Count(const char* name, const char* target) {
    pthread_once(&configured, Configure);
    if (!active) {
        return;
    }
    const int saved_errno = errno;
    const unsigned long number = __atomic_add_fetch(&counter, 1, __ATOMIC_SEQ_CST);
    const int killed = fault_at != 0 && number == fault_at;
    if (trace_path[0] != '\0') {
        char line[8400];
        const int length = snprintf(line, sizeof line, "%lu %s %s%s\n", number, name, target,
                                    killed ? " killed" : "");
        /* Raw system calls: the shim's own bookkeeping must not go through its wrappers. */
        const long trace = syscall(SYS_openat, AT_FDCWD, trace_path,
                                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (trace >= 0 && length > 0) {
            const size_t bytes = (size_t)length < sizeof line ? (size_t)length : sizeof line - 1;
            syscall(SYS_write, (int)trace, line, bytes);
            syscall(SYS_close, (int)trace);
        }
    }
    if (killed) {
        _exit(137);
    }
    if (change_at != 0 && number == change_at) {
        const long other =
            syscall(SYS_openat, AT_FDCWD, change_path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (other >= 0) {
            syscall(SYS_write, (int)other, "!", 1);
            syscall(SYS_close, (int)other);
        }
    }
    errno = saved_errno;
}

static void CountFd(const char* name, int fd) {
    if (!ChangesMedium(fd)) {
        return;
    }
    char target[4096];
    DescriptorPath(fd, target, sizeof target);
    Count(name, target);
}

static int Active(void) {
    pthread_once(&configured, Configure);
    return active;
}

static void CountPath(const char* name, int dirfd, const char* path) {
    if (!Active()) {
        return;
    }
    char target[4096];
    PathAt(dirfd, path, target, sizeof target);
    Count(name, target);
}

/* An empty path (AT_EMPTY_PATH) names the descriptor itself. */
static const char* EmptyToNull(const char* path) {
    return path != NULL && *path == '\0' ? NULL : path;
}

static void CountTwoPaths(const char* name, int old_dirfd, const char* old_path, int new_dirfd,
                          const char* new_path) {
    if (!Active()) {
        return;
    }
    char from[2048];
    char to[2048];
    char target[4200];
    PathAt(old_dirfd, old_path, from, sizeof from);
    PathAt(new_dirfd, new_path, to, sizeof to);
    snprintf(target, sizeof target, "%s -> %s", from, to);
    Count(name, target);
}

/* ---- Writes ---- */

ssize_t write(int fd, const void* buffer, size_t count) {
    REAL(write);
    CountFd("write", fd);
    return real_write(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    REAL(pwrite);
    CountFd("pwrite", fd);
    return real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    REAL(pwrite64);
    CountFd("pwrite64", fd);
    return real_pwrite64(fd, buffer, count, offset);
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
    REAL(writev);
    CountFd("writev", fd);
    return real_writev(fd, vector, count);
}

ssize_t pwritev(int fd, const struct iovec* vector, int count, off_t offset) {
    REAL(pwritev);
    CountFd("pwritev", fd);
    return real_pwritev(fd, vector, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* vector, int count, off64_t offset) {
    REAL(pwritev64);
    CountFd("pwritev64", fd);
    return real_pwritev64(fd, vector, count, offset);
}

ssize_t pwritev2(int fd, const struct iovec* vector, int count, off_t offset, int flags) {
    REAL(pwritev2);
    CountFd("pwritev2", fd);
    return real_pwritev2(fd, vector, count, offset, flags);
}

ssize_t pwritev64v2(int fd, const struct iovec* vector, int count, off64_t offset, int flags) {
    REAL(pwritev64v2);
    CountFd("pwritev64v2", fd);
    return real_pwritev64v2(fd, vector, count, offset, flags);
}

ssize_t copy_file_range(int in_fd, off64_t* in_offset, int out_fd, off64_t* out_offset,
                        size_t length, unsigned int flags) {
    REAL(copy_file_range);
    CountFd("copy_file_range", out_fd);
    return real_copy_file_range(in_fd, in_offset, out_fd, out_offset, length, flags);
}

ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
    REAL(sendfile);
    CountFd("sendfile", out_fd);
    return real_sendfile(out_fd, in_fd, offset, count);
}

ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, size_t count) {
    REAL(sendfile64);
    CountFd("sendfile64", out_fd);
    return real_sendfile64(out_fd, in_fd, offset, count);
}

/* ---- Sizes ---- */

int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    CountFd("ftruncate", fd);
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    REAL(ftruncate64);
    CountFd("ftruncate64", fd);
    return real_ftruncate64(fd, length);
}

int truncate(const char* path, off_t length) {
    REAL(truncate);
    CountPath("truncate", AT_FDCWD, path);
    return real_truncate(path, length);
}

int truncate64(const char* path, off64_t length) {
    REAL(truncate64);
    CountPath("truncate64", AT_FDCWD, path);
    return real_truncate64(path, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    REAL(fallocate);
    CountFd("fallocate", fd);
    return real_fallocate(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    REAL(fallocate64);
    CountFd("fallocate64", fd);
    return real_fallocate64(fd, mode, offset, length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    REAL(posix_fallocate);
    CountFd("posix_fallocate", fd);
    return real_posix_fallocate(fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    REAL(posix_fallocate64);
    CountFd("posix_fallocate64", fd);
    return real_posix_fallocate64(fd, offset, length);
}

/* ---- Syncs ---- */

int fsync(int fd) {
    REAL(fsync);
    CountFd("fsync", fd);
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    CountFd("fdatasync", fd);
    return real_fdatasync(fd);
}

int syncfs(int fd) {
    REAL(syncfs);
    CountFd("syncfs", fd);
    return real_syncfs(fd);
}

void sync(void) {
    REAL(sync);
    Count("sync", "-");
    real_sync();
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
    REAL(sync_file_range);
    CountFd("sync_file_range", fd);
    return real_sync_file_range(fd, offset, count, flags);
}

int msync(void* address, size_t length, int flags) {
    REAL(msync);
    char target[64];
    snprintf(target, sizeof target, "%p+%zu", address, length);
    Count("msync", target);
    return real_msync(address, length, flags);
}

/* ---- Names ---- */

int rename(const char* old_path, const char* new_path) {
    REAL(rename);
    CountTwoPaths("rename", AT_FDCWD, old_path, AT_FDCWD, new_path);
    return real_rename(old_path, new_path);
}

int renameat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path) {
    REAL(renameat);
    CountTwoPaths("renameat", old_dirfd, old_path, new_dirfd, new_path);
    return real_renameat(old_dirfd, old_path, new_dirfd, new_path);
}

int renameat2(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path,
              unsigned int flags) {
    REAL(renameat2);
    CountTwoPaths("renameat2", old_dirfd, old_path, new_dirfd, new_path);
    return real_renameat2(old_dirfd, old_path, new_dirfd, new_path, flags);
}

int link(const char* old_path, const char* new_path) {
    REAL(link);
    CountTwoPaths("link", AT_FDCWD, old_path, AT_FDCWD, new_path);
    return real_link(old_path, new_path);
}

int linkat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path, int flags) {
    REAL(linkat);
    /* linkat(fd, "", dir, name, AT_EMPTY_PATH) gives an O_TMPFILE its name. */
    CountTwoPaths("linkat", old_dirfd, EmptyToNull(old_path), new_dirfd, new_path);
    return real_linkat(old_dirfd, old_path, new_dirfd, new_path, flags);
}

int symlink(const char* target_path, const char* link_path) {
    REAL(symlink);
    CountPath("symlink", AT_FDCWD, link_path);
    return real_symlink(target_path, link_path);
}

int symlinkat(const char* target_path, int dirfd, const char* link_path) {
    REAL(symlinkat);
    CountPath("symlinkat", dirfd, link_path);
    return real_symlinkat(target_path, dirfd, link_path);
}

int unlink(const char* path) {
    REAL(unlink);
    CountPath("unlink", AT_FDCWD, path);
    return real_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    REAL(unlinkat);
    CountPath("unlinkat", dirfd, path);
    return real_unlinkat(dirfd, path, flags);
}

/* glibc's remove calls its own unlink and rmdir, which no wrapper sees. */
int remove(const char* path) {
    REAL(remove);
    CountPath("remove", AT_FDCWD, path);
    return real_remove(path);
}

int rmdir(const char* path) {
    REAL(rmdir);
    CountPath("rmdir", AT_FDCWD, path);
    return real_rmdir(path);
}

int mkdir(const char* path, mode_t mode) {
    REAL(mkdir);
    CountPath("mkdir", AT_FDCWD, path);
    return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    REAL(mkdirat);
    CountPath("mkdirat", dirfd, path);
    return real_mkdirat(dirfd, path, mode);
}

/* ---- Modes, owners and times ---- */

int chmod(const char* path, mode_t mode) {
    REAL(chmod);
    CountPath("chmod", AT_FDCWD, path);
    return real_chmod(path, mode);
}

int fchmod(int fd, mode_t mode) {
    REAL(fchmod);
    CountFd("fchmod", fd);
    return real_fchmod(fd, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    REAL(fchmodat);
    CountPath("fchmodat", dirfd, path);
    return real_fchmodat(dirfd, path, mode, flags);
}

int chown(const char* path, uid_t owner, gid_t group) {
    REAL(chown);
    CountPath("chown", AT_FDCWD, path);
    return real_chown(path, owner, group);
}

int lchown(const char* path, uid_t owner, gid_t group) {
    REAL(lchown);
    CountPath("lchown", AT_FDCWD, path);
    return real_lchown(path, owner, group);
}

int fchown(int fd, uid_t owner, gid_t group) {
    REAL(fchown);
    CountFd("fchown", fd);
    return real_fchown(fd, owner, group);
}

int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
    REAL(fchownat);
    CountPath("fchownat", dirfd, EmptyToNull(path));
    return real_fchownat(dirfd, path, owner, group, flags);
}

int futimens(int fd, const struct timespec times[2]) {
    REAL(futimens);
    CountFd("futimens", fd);
    return real_futimens(fd, times);
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
    REAL(utimensat);
    CountPath("utimensat", dirfd, path);
    return real_utimensat(dirfd, path, times, flags);
}

/* ---- Opens that create or truncate ---- */

static int Changes(int flags) {
    return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

static int TakesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

#define OPEN_MODE(flags)                  \
    mode_t mode = 0;                      \
    if (TakesMode(flags)) {               \
        va_list arguments;                \
        va_start(arguments, flags);       \
        mode = va_arg(arguments, mode_t); \
        va_end(arguments);                \
    }

int open(const char* path, int flags, ...) {
    REAL(open);
    OPEN_MODE(flags)
    if (Changes(flags)) {
        CountPath("open", AT_FDCWD, path);
    }
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    REAL(open64);
    OPEN_MODE(flags)
    if (Changes(flags)) {
        CountPath("open64", AT_FDCWD, path);
    }
    return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    REAL(openat);
    OPEN_MODE(flags)
    if (Changes(flags)) {
        CountPath("openat", dirfd, path);
    }
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    REAL(openat64);
    OPEN_MODE(flags)
    if (Changes(flags)) {
        CountPath("openat64", dirfd, path);
    }
    return real_openat64(dirfd, path, flags, mode);
}

/* The fortified forms, called for opens without a mode under _FORTIFY_SOURCE. */
int __open_2(const char* path, int flags) {
    REAL(__open_2);
    if (Changes(flags)) {
        CountPath("open", AT_FDCWD, path);
    }
    return real___open_2(path, flags);
}

int __open64_2(const char* path, int flags) {
    REAL(__open64_2);
    if (Changes(flags)) {
        CountPath("open64", AT_FDCWD, path);
    }
    return real___open64_2(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags) {
    REAL(__openat_2);
    if (Changes(flags)) {
        CountPath("openat", dirfd, path);
    }
    return real___openat_2(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
    REAL(__openat64_2);
    if (Changes(flags)) {
        CountPath("openat64", dirfd, path);
    }
    return real___openat64_2(dirfd, path, flags);
}

int creat(const char* path, mode_t mode) {
    REAL(creat);
    CountPath("creat", AT_FDCWD, path);
    return real_creat(path, mode);
}

int creat64(const char* path, mode_t mode) {
    REAL(creat64);
    CountPath("creat64", AT_FDCWD, path);
    return real_creat64(path, mode);
}

/* ---- The wall clock ---- */

time_t time(time_t* result) {
    REAL(time);
    pthread_once(&configured, Configure);
    if (!clock_fixed) {
        return real_time(result);
    }
    if (result != NULL) {
        *result = clock_seconds;
    }
    return clock_seconds;
}

int gettimeofday(struct timeval* restrict now, void* restrict zone) {
    REAL(gettimeofday);
    pthread_once(&configured, Configure);
    if (!clock_fixed) {
        return real_gettimeofday(now, zone);
    }
    now->tv_sec = clock_seconds;
    now->tv_usec = 0;
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    REAL(clock_gettime);
    pthread_once(&configured, Configure);
    if (!clock_fixed || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) {
        return real_clock_gettime(clock, now);
    }
    now->tv_sec = clock_seconds;
    now->tv_nsec = 0;
    return 0;
}
