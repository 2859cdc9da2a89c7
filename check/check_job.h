// The whole run of quillmar-check, from the banner to the summary line.
#pragma once

// Runs quillmar-check over the command line's folder; returns the exit code:
// 4 when a listed file could not be opened or read, else 0 when at least one
// digest file was found, every one found was read, every entry listed there
// was hashed, nothing failed and nothing is missing; 1 otherwise. Other
// failures end the process with their own codes (2 usage).
int check_job();
