/* The same picture as Ostrale, written the way one would by hand in C: the
 * locale's character type from the environment, the 79 x 37 escape counts in
 * binary32, the UTF-8 bytes in one buffer and one write. It is the yardstick
 * for what a run of Ostrale costs, not a second implementation to maintain.
 *
 * gcc -std=c11 -Wall -Wextra -O2 -ffp-contract=off reference.c
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { columns = 79, rows = 37, lastIndex = 29 };

static float fromBits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

/* The ramp by escape count; index 14 is U+269B ATOM SYMBOL, three bytes. */
static const char *const ramp[lastIndex + 1] = {
    " ", " ", ",", ".", "`", "\"", "~", ":", ";", "-", "!", "|", "?", "/", "\xE2\x9A\x9B",
    "<", ">", "X", "+", "=", "{", "^", "0", "#", "%", "&", "@", "8", "*", "$",
};

/* How many leading terms of z -> z^2 + c from 0 stay below radius 10,
 * looking at no more than lastIndex of them. */
static int escapeCount(float cx, float cy)
{
    float x = 0.0f, y = 0.0f;
    int k = 0;
    while (x * x + y * y < 100.0f) {
        if (++k == lastIndex) break;
        const float nx = x * x - y * y + cx;
        y = (x + x) * y + cy;
        x = nx;
    }
    return k;
}

/* a, b, then each value twice the latest less the one before. */
static void axis(float a, float b, float *values, int n)
{
    values[0] = a;
    values[1] = b;
    for (int k = 2; k < n; ++k) values[k] = (values[k - 1] + values[k - 1]) - values[k - 2];
}

int main(void)
{
    setlocale(LC_CTYPE, "");
    if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        fputs("reference: writes UTF-8 only\n", stderr);
        return 1;
    }

    float xs[columns], ys[rows];
    axis(-2.25f, fromBits(0xC00D89D9u), xs, columns);
    axis(-1.5f, fromBits(0xBFB55555u), ys, rows);

    /* At most three bytes a character, one line feed a line. */
    static char text[rows * (3 * columns + 1)];
    size_t length = 0;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const char *c = ramp[escapeCount(xs[column], ys[row])];
            do text[length++] = *c; while (*++c != '\0');
        }
        text[length++] = '\n';
    }

    const int fd = open("Morvane_Mandlebrot.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd == -1) {
        perror("reference: Morvane_Mandlebrot.txt");
        return 1;
    }
    const ssize_t written = write(fd, text, length);
    if (close(fd) == -1 || written != (ssize_t)length) {
        perror("reference: Morvane_Mandlebrot.txt");
        return 1;
    }
    return 0;
}
