#include "platform/neutral.h"

#include <Windows.h>
