/*
 * Prints one fixed line and exits with 0, ignoring its arguments.
 */
#include <tamro_user.h>

int main(int argc, char** argv)
{
    puts("hello from user mode");
    return 0;
}
