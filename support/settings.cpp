// The run's options, one copy for the whole process.
#include "settings.h"

run_settings settings;
