#include "platform/neutral.h"

#include <fcntl.h>
