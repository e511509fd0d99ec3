// Stands in for a QUIC module of another build: the tag it carries is set when it is built
// (none without OTHER_TAG). A core that reaches its entry point before checking the tag aborts.
#include <cstdio>
#include <cstdlib>

#ifdef OTHER_TAG
extern "C" __attribute__((visibility("default"))) const char zarvex_quic_module_tag[] = OTHER_TAG;
#endif

extern "C" __attribute__((visibility("default"))) void zarvex_quic_transport(const char*, void*) {
  std::fputs("the entry point of a module of another build was reached\n", stderr);
  std::abort();
}
