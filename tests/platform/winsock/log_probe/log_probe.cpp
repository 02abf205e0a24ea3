// log_probe - whose list of secrets the copies of the platform log in one process use.
//
//   ws_log_probe LIBRARY_A LIBRARY_B SECRET TEXT
//
// Loads the two libraries (each with its own copy of the log, as libRuvLSP.so and the
// libraries that follow it have), registers SECRET through A and prints TEXT as each
// would log it:
//   a: <TEXT as A writes it>
//   b: <TEXT as B writes it>
#include <cstdio>
#include <dlfcn.h>

namespace {

struct Probe {
    void (*add)(const char*);
    char* (*redact)(const char*);
    void (*release)(char*);
};

bool load(const char* path, Probe& p) {
    void* lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return false;
    }
    p.add = reinterpret_cast<void (*)(const char*)>(::dlsym(lib, "ruv_log_probe_add"));
    p.redact = reinterpret_cast<char* (*)(const char*)>(::dlsym(lib, "ruv_log_probe_redact"));
    p.release = reinterpret_cast<void (*)(char*)>(::dlsym(lib, "ruv_log_probe_free"));
    return p.add && p.redact && p.release;
}

void show(const char* name, const Probe& p, const char* text) {
    char* line = p.redact(text);
    std::printf("%s: %s\n", name, line);
    p.release(line);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: ws_log_probe LIBRARY_A LIBRARY_B SECRET TEXT\n");
        return 2;
    }
    Probe a{}, b{};
    if (!load(argv[1], a) || !load(argv[2], b))
        return 1;
    a.add(argv[3]);
    show("a", a, argv[4]);
    show("b", b, argv[4]);
    return 0;
}
