// The multimedia system header; the programs use only its timer resolution.
#pragma once

#include <timeapi.h>
