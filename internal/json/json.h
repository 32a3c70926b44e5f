// Placeholder; the JSON encoder and decoder land here.
#pragma once
