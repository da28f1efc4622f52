#pragma once
// A generated global elevation GeoTIFF for the benchmarks: int16 metres, DEFLATE-compressed tiles
// of 512 x 512 with the horizontal predictor (the layout of the large published models), pixels as
// areas from 180°W, 90°N. Continents and oceans from a few waves, with a little noise: about as
// compressible as real relief, mountains of up to about 4 km, below sea level over a good part of
// the globe.

#include <string>

namespace velmora::bench {

// Writes the file at path (through path + ".part", renamed when complete) with cells_per_degree
// samples per degree in both directions: 120 for 30″ (43200 x 21600), 30 for 2′. Ends the process
// with a message on standard error when it cannot be written.
void WriteGlobalTerrain(const std::string& path, int cells_per_degree);

}  // namespace velmora::bench
