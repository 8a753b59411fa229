#include <cstdio>

int main()
{
    std::fprintf(stderr, "lpr_monitor: not built yet\n");
    return 2;
}
