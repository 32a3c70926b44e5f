#include "internal/apps/envelope.h"
