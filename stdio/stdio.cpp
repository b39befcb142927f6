#include "stdio/toolserver.h"
