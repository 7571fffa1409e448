/* The smallest host of the portable library: loads it as a JVM would (dlopen by path, every
 * reference resolved now) and finds the JNI functions named. Built with the glibc 2.17 system's
 * C compiler, run under its loader. Usage: dlopen_host LIBRARY FUNCTION... */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: dlopen_host LIBRARY FUNCTION...\n");
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "dlopen_host: %s\n", dlerror());
    return 1;
  }
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    if (dlsym(library, argv[i])) {
      printf("found %s\n", argv[i]);
    } else {
      fprintf(stderr, "dlopen_host: %s missing\n", argv[i]);
      status = 1;
    }
  }
  return status;
}
