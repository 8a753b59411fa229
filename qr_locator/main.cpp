#include <cstdio>

int main()
{
    std::fprintf(stderr, "qr_locator: not built yet\n");
    return 2;
}
