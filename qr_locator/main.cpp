/*
 * Opens camera 0 with a 0.89-radian vertical field of view; exits 1 on failure.
 */
#include "QRLocation.h"

int main()
{
    QRLocation locator;
    if (!locator.init(0, 0.89, true))
        return 1;
    return 0;
}
