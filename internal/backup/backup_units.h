// The nightly backup's systemd units: the sandboxed one-shot service that
// runs `backup --scheduled --keep N` and the timer that starts it at the
// chosen local time within a random delay of 30 minutes. Rendered with the
// other units.
#pragma once

#include "internal/install/units.h"
