#include "host/uses_unistd.h"

#include <unistd.h>
// #include <fcntl.h> is only a comment
#include <system_error>
