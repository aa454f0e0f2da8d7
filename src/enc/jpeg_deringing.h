// Overshoot deringing: samples clipped at white or black are free to go past the range, since the
// decoder clips them back; continuing the block's slopes past the clip makes a smoother block,
// which costs fewer bits and rings less around hard edges on white or black.
#pragma once

#include <span>

/// Moves the block's white samples (level-shifted 127) up and its black samples (-128) down along
/// a smooth continuation of the rest of the block, at most `limit` past the range; returns false
/// and leaves the block alone when it has no clipped sample or nothing else.
bool dering_clipped_block(std::span<float, 64> samples, float limit);
