// Atomic and confined file access.
#pragma once
