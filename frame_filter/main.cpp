#include <cstdio>

int main()
{
    std::fprintf(stderr, "frame_filter: not built yet\n");
    return 2;
}
