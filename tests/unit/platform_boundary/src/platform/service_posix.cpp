#include "platform/neutral.h"

#include <fcntl.h>
#include <sys/socket.h>
