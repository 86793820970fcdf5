// Lines redrawn in place on the console: the cursor moved up, a line erased.
#pragma once

// Whether standard output is a terminal that redraws lines in place (it
// understands the VT cursor sequences). On Windows the console's VT processing
// is switched on for that, and given back as it was by end_redraw(), or by
// Ctrl+C. Nothing is changed when it gives false.
bool begin_redraw();
void end_redraw();
