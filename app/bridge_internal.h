// Helpers that the bridge application's routines share among themselves.
#pragma once

// Collects an input line from the operator link into `line` at position b,
// echoing each byte, until a carriage return (done = 1) or until count
// reaches the line size. Waits for each byte by polling the link's status.
void collect_line(unsigned char* line);
