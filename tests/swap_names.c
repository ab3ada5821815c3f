// SPDX-License-Identifier: MIT
/* swap_names A B: swaps the directory entries A and B atomically (renameat2 with
 * RENAME_EXCHANGE), again and again, until it is killed. The attacker of the file tests: with A a
 * plain file and B a link to the module (or two folders), a name that the converter looks at
 * twice may be one entry at the first look and the other at the second. A loop of this kind
 * swaps about 170,000 times a second, enough to hit such a window within tens of runs. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: swap_names A B\n", stderr);
        return 2;
    }
    /* The system call itself: the C library may be older than renameat2's wrapper. */
    if (syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
        perror("renameat2");
        return 1;
    }
    for (;;) syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE);
}
