/* floor_launcher - the least any launcher of the socket front can do: a static program that
   puts the front (its first argument) into LD_PRELOAD and runs the rest of its command line
   in its place. The baseline of ruv-run's start in ruvlsp_bench. */
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3 || setenv("LD_PRELOAD", argv[1], 1) != 0)
        return 125;
    execv(argv[2], argv + 2);
    return 127;
}
