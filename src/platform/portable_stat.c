/* The stat family for the portable build. glibc before 2.33 exports these only as __xstat and
 * its kin, and the compiler's own wrappers for such a glibc report a failure without setting
 * errno, which every caller (std::filesystem among them) then reads as success or as the wrong
 * error. These call the C library's entry points, which set it. Linked into the portable binaries
 * only, and never exported. */
#define _GNU_SOURCE /* the 64-bit names */
#include <fcntl.h>
#include <sys/stat.h>

#define QVT_STAT_VERSION 1 /* _STAT_VER_LINUX of x86-64: the kernel's struct stat */
#define QVT_LOCAL __attribute__((visibility("hidden")))

extern int __xstat(int version, const char *path, struct stat *buf);
extern int __lxstat(int version, const char *path, struct stat *buf);
extern int __fxstat(int version, int fd, struct stat *buf);
extern int __fxstatat(int version, int fd, const char *path, struct stat *buf, int flags);
extern int __xstat64(int version, const char *path, struct stat64 *buf);
extern int __lxstat64(int version, const char *path, struct stat64 *buf);
extern int __fxstat64(int version, int fd, struct stat64 *buf);
extern int __fxstatat64(int version, int fd, const char *path, struct stat64 *buf, int flags);

QVT_LOCAL int stat(const char *path, struct stat *buf) { return __xstat(QVT_STAT_VERSION, path, buf); }
QVT_LOCAL int lstat(const char *path, struct stat *buf) { return __lxstat(QVT_STAT_VERSION, path, buf); }
QVT_LOCAL int fstat(int fd, struct stat *buf) { return __fxstat(QVT_STAT_VERSION, fd, buf); }
QVT_LOCAL int fstatat(int fd, const char *path, struct stat *buf, int flags) {
  return __fxstatat(QVT_STAT_VERSION, fd, path, buf, flags);
}
QVT_LOCAL int stat64(const char *path, struct stat64 *buf) { return __xstat64(QVT_STAT_VERSION, path, buf); }
QVT_LOCAL int lstat64(const char *path, struct stat64 *buf) { return __lxstat64(QVT_STAT_VERSION, path, buf); }
QVT_LOCAL int fstat64(int fd, struct stat64 *buf) { return __fxstat64(QVT_STAT_VERSION, fd, buf); }
QVT_LOCAL int fstatat64(int fd, const char *path, struct stat64 *buf, int flags) {
  return __fxstatat64(QVT_STAT_VERSION, fd, path, buf, flags);
}
