// Lines redrawn in place on the console, over the ones drawn before.
#pragma once

#include <cstddef>
#include <span>
#include <string>

// Whether standard output is a terminal or a console that redraws lines in
// place. Nothing is changed when it gives false.
bool begin_redraw();
void end_redraw();

// Draws `lines`, each at most `width` columns, over the `drawn` lines drawn
// just before (none: 0), what is left of those below them erased, the cursor
// left on the line after the new ones.
// A terminal gets VT sequences in one write, so that the lines never show
// half drawn; a Windows console gets its cursor moved through the console's
// own calls, which every console (Wine's included) carries out, and each
// line padded to the width over what it covers.
void redraw_lines(std::span<const std::string> lines, std::size_t drawn, std::size_t width);
