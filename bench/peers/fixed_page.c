/* The exec floor of a whole GET request: a C program that prints a fixed
 * page, to compare a page served by kel_page.c with. */
#include <unistd.h>

static const char kPage[] =
    "Content-Type: text/html\r\n\r\n"
    "<!DOCTYPE html>\n<html><head><title>Items</title></head>"
    "<body><h1>Items</h1><p>A fixed page.</p></body></html>\n";

int main(void) {
  return write(1, kPage, sizeof kPage - 1) == (ssize_t)(sizeof kPage - 1) ? 0 : 1;
}
