#pragma once
// The spread of an ensemble's flights: what a set of predicted landings says together.
//
//  - random.h: seeded random numbers that are the same on every platform, for perturbing an
//    ensemble's members repeatably (Random, one stream per member) and a default seed from a
//    request's text (SeedOf).
//  - landing.h: the median landing and percentiles of the landings' distances from a centre.
//  - regions.h: highest-density regions (the smallest areas holding 50 %, 90 %, ... of the
//    landings) from a kernel density estimate, as polygons and as a GeoJSON FeatureCollection.
//
// Everything here is pure computation: no I/O, no shared state; every function is safe to call
// from any number of threads at once (a Random object itself belongs to one thread at a time).

#include "internal/pkg/spread/landing.h"
#include "internal/pkg/spread/random.h"
#include "internal/pkg/spread/regions.h"
