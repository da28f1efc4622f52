#include "internal/pkg/spread/regions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <utility>

namespace velmora::spread {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMetresPerDegree = kEarthRadius * std::numbers::pi / 180;
constexpr double kMinBandwidth = 200;  // m
constexpr double kSupport = 4;         // bandwidths: where a kernel is cut off
constexpr double kMargin = 5;          // bandwidths: a grid's extent beyond its outer landings
constexpr double kNodesPerBandwidth = 8;
constexpr int kMaxNodes = 200;         // per axis of one grid
constexpr double kMinMassShare = 0.1;  // of p: the least density mass a region of p holds

struct Point {
  double x = 0;
  double y = 0;
};

struct Box {
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool Holds(Point p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
  void Join(const Box& o) {
    x0 = std::min(x0, o.x0), x1 = std::max(x1, o.x1);
    y0 = std::min(y0, o.y0), y1 = std::max(y1, o.y1);
  }
};

// The equirectangular plane around an origin, metres east and north.
class Plane {
 public:
  // Near a pole cos(lat) goes to 0 and the inverse would divide by it; the floor keeps it
  // finite there (the plane means little so close to a pole anyway).
  explicit Plane(LatLon origin)
      : origin_(origin), cos_lat_(std::max(std::cos(origin.lat * std::numbers::pi / 180), 1e-3)) {}

  Point Forward(LatLon p) const {
    return {NormalizeLongitude(p.lon - origin_.lon) * kMetresPerDegree * cos_lat_,
            (p.lat - origin_.lat) * kMetresPerDegree};
  }
  // The longitude comes back continuous (origin ± the offset), not brought into [-180, 180).
  LatLon Inverse(Point q) const {
    return {std::clamp(origin_.lat + q.y / kMetresPerDegree, -90.0, 90.0),
            origin_.lon + q.x / (kMetresPerDegree * cos_lat_)};
  }

 private:
  LatLon origin_;
  double cos_lat_;
};

double AxisBandwidth(std::vector<double> values) {
  const double n = static_cast<double>(values.size());
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
  double squares = 0;
  for (const double v : values) squares += (v - mean) * (v - mean);
  const double sd = values.size() > 1 ? std::sqrt(squares / (n - 1)) : 0;
  std::sort(values.begin(), values.end());
  const double iqr = QuantileOfSorted(values, 0.75) - QuantileOfSorted(values, 0.25);
  // The interquartile range keeps a few far landings from widening every kernel; when more than
  // half the landings coincide it is 0, and the standard deviation is all there is.
  double spread = std::min(sd, iqr / 1.349);
  if (!(spread > 0)) spread = sd;
  return std::max(spread * std::pow(n, -1.0 / 6), kMinBandwidth);
}

// The landings in the plane with their kernel bandwidths.
struct Cloud {
  std::vector<Point> points;
  Bandwidth h;
};

Cloud CloudOf(std::span<const LatLon> landings, const Plane& plane) {
  Cloud cloud;
  cloud.points.reserve(landings.size());
  for (const LatLon& p : landings) cloud.points.push_back(plane.Forward(p));
  std::vector<double> axis;
  axis.reserve(landings.size());
  for (const Point& p : cloud.points) axis.push_back(p.x);
  cloud.h.x = AxisBandwidth(axis);
  axis.clear();
  for (const Point& p : cloud.points) axis.push_back(p.y);
  cloud.h.y = AxisBandwidth(std::move(axis));
  return cloud;
}

// The indices of the points in ascending x.
std::vector<size_t> OrderByX(const std::vector<Point>& points) {
  std::vector<size_t> order(points.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return points[a].x < points[b].x; });
  return order;
}

// The density at every landing in kernel units (a lone kernel's peak is 1), from every kernel
// that reaches it, its own included. Only the pairs within the cut-off in x are visited.
std::vector<double> DensitiesAtLandings(const Cloud& cloud, const std::vector<size_t>& order) {
  const std::vector<Point>& pts = cloud.points;
  std::vector<double> density(pts.size(), 1.0);
  const double reach_x = kSupport * cloud.h.x, reach_y = kSupport * cloud.h.y;
  for (size_t a = 0; a < order.size(); ++a) {
    const Point& p = pts[order[a]];
    for (size_t b = a + 1; b < order.size(); ++b) {
      const Point& q = pts[order[b]];
      const double dx = q.x - p.x;
      if (dx > reach_x) break;
      const double dy = q.y - p.y;
      if (std::abs(dy) > reach_y) continue;
      const double u = dx / cloud.h.x, v = dy / cloud.h.y;
      const double k = std::exp(-0.5 * (u * u + v * v));
      density[order[a]] += k;
      density[order[b]] += k;
    }
  }
  return density;
}

// The landings split into groups whose grid boxes (extent plus the margin) are disjoint, so
// that each group is contoured on a grid of its own: one far landing then does not stretch the
// cells of the main cloud's grid beyond its bandwidth. A group is cut in two wherever its
// landings leave a gap of two margins along x or y, and the parts are cut again until no such
// gap is left; no kernel of one group reaches another's box, as the cut-off is inside the margin.
struct Group {
  Box box;
  std::vector<size_t> members;
};

std::vector<Group> GroupsOf(const Cloud& cloud) {
  const std::vector<Point>& pts = cloud.points;
  const double mx = kMargin * cloud.h.x, my = kMargin * cloud.h.y;
  std::vector<Group> groups;
  std::vector<std::vector<size_t>> pending(1);
  pending[0].resize(pts.size());
  std::iota(pending[0].begin(), pending[0].end(), size_t{0});
  while (!pending.empty()) {
    std::vector<size_t> members = std::move(pending.back());
    pending.pop_back();
    bool cut = false;
    for (const bool along_x : {true, false}) {
      auto at = [&](size_t i) { return along_x ? pts[i].x : pts[i].y; };
      const double gap = 2 * (along_x ? mx : my);
      std::sort(members.begin(), members.end(), [&](size_t a, size_t b) { return at(a) < at(b); });
      size_t begin = 0;
      for (size_t k = 1; k <= members.size(); ++k) {
        if (k < members.size() && at(members[k]) - at(members[k - 1]) < gap) continue;
        if (begin == 0 && k == members.size()) break;  // no gap along this axis
        pending.emplace_back(members.begin() + static_cast<std::ptrdiff_t>(begin),
                             members.begin() + static_cast<std::ptrdiff_t>(k));
        begin = k;
        cut = true;
      }
      if (cut) break;
    }
    if (cut) continue;
    Box box{pts[members[0]].x, pts[members[0]].x, pts[members[0]].y, pts[members[0]].y};
    for (const size_t m : members) box.Join({pts[m].x, pts[m].x, pts[m].y, pts[m].y});
    box.x0 -= mx, box.x1 += mx, box.y0 -= my, box.y1 += my;
    groups.push_back({box, std::move(members)});
  }
  return groups;
}

// The density in kernel units at the nodes of a regular grid: node (i, j) is at (x0 + i·cx,
// y0 + j·cy), value v[j·nx + i].
struct Grid {
  double x0 = 0, y0 = 0, cx = 0, cy = 0;
  int nx = 0, ny = 0;
  std::vector<double> v;

  double At(int i, int j) const { return v[static_cast<size_t>(j) * nx + i]; }
};

int NodesFor(double extent, double bandwidth) {
  const double wanted = std::ceil(extent / bandwidth * kNodesPerBandwidth) + 1;
  return static_cast<int>(std::min(wanted, static_cast<double>(kMaxNodes)));
}

// The kernel's factors along one axis at the nodes within its cut-off: the product form
// exp(-(u² + v²)/2) = exp(-u²/2)·exp(-v²/2) lets a landing cost one row and one column of
// exponentials and then one multiply-add per node it reaches.
void AxisFactors(double centre, double h, double origin, double cell, int nodes, int& first,
                 std::vector<double>& factors) {
  const double reach = kSupport * h;
  first = std::max(0, static_cast<int>(std::ceil((centre - reach - origin) / cell)));
  const int last =
      std::min(nodes - 1, static_cast<int>(std::floor((centre + reach - origin) / cell)));
  factors.clear();
  for (int i = first; i <= last; ++i) {
    const double u = (origin + i * cell - centre) / h;
    factors.push_back(std::exp(-0.5 * u * u));
  }
}

Grid GridOf(const Cloud& cloud, const Group& group) {
  Grid g;
  g.nx = NodesFor(group.box.x1 - group.box.x0, cloud.h.x);
  g.ny = NodesFor(group.box.y1 - group.box.y0, cloud.h.y);
  g.x0 = group.box.x0;
  g.y0 = group.box.y0;
  g.cx = (group.box.x1 - group.box.x0) / (g.nx - 1);
  g.cy = (group.box.y1 - group.box.y0) / (g.ny - 1);
  g.v.assign(static_cast<size_t>(g.nx) * g.ny, 0.0);
  std::vector<double> fx, fy;
  for (const size_t m : group.members) {
    const Point& p = cloud.points[m];
    int i0 = 0, j0 = 0;
    AxisFactors(p.x, cloud.h.x, g.x0, g.cx, g.nx, i0, fx);
    AxisFactors(p.y, cloud.h.y, g.y0, g.cy, g.ny, j0, fy);
    if (fx.empty() || fy.empty()) continue;
    for (size_t j = 0; j < fy.size(); ++j) {
      double* row = &g.v[(j0 + j) * static_cast<size_t>(g.nx) + i0];
      const double f = fy[j];
      for (size_t i = 0; i < fx.size(); ++i) row[i] += f * fx[i];
    }
  }
  return g;
}

// The density level above which a given share of the estimated density's own mass lies,
// from the nodes of every grid (each node standing for its cell's area).
class MassLevels {
 public:
  explicit MassLevels(const std::vector<Grid>& grids) {
    for (const Grid& g : grids) {
      const double area = g.cx * g.cy;
      for (const double v : g.v) {
        if (v > 0) nodes_.push_back({v, v * area});
      }
    }
    std::sort(nodes_.begin(), nodes_.end(),
              [](const Node& a, const Node& b) { return a.value > b.value; });
    double sum = 0;
    for (Node& n : nodes_) {
      sum += n.mass;
      n.mass = sum;
    }
  }

  double LevelFor(double share) const {
    if (nodes_.empty()) return 0;
    const double target = share * nodes_.back().mass;
    const auto it = std::lower_bound(nodes_.begin(), nodes_.end(), target,
                                     [](const Node& n, double t) { return n.mass < t; });
    return it == nodes_.end() ? nodes_.back().value : it->value;
  }

 private:
  struct Node {
    double value;
    double mass;  // cumulative, from the highest node down to this one
  };
  std::vector<Node> nodes_;
};

// The closed curves where the grid's density crosses level, by marching squares. Segments are
// laid with the inside (>= level) on their left, so outer boundaries come out counter-clockwise
// and holes clockwise. Each crossing lies on a grid edge, and the edge is the vertex's identity:
// a segment leaving a cell through an edge continues in the neighbour that shares it.
std::vector<std::vector<Point>> Contour(const Grid& g, double level) {
  const int nx = g.nx, ny = g.ny;
  const size_t horizontal = static_cast<size_t>(ny) * (nx - 1);
  const size_t edges = horizontal + static_cast<size_t>(ny - 1) * nx;
  auto h_edge = [&](int i, int j) { return static_cast<size_t>(j) * (nx - 1) + i; };
  auto v_edge = [&](int i, int j) { return horizontal + static_cast<size_t>(j) * nx + i; };
  // The border is outside whatever its values, so that no curve can run off the grid.
  auto inside = [&](int i, int j) {
    return i > 0 && j > 0 && i < nx - 1 && j < ny - 1 && g.At(i, j) >= level;
  };
  auto crossing = [&](size_t e) -> Point {
    int i, j, i2, j2;
    if (e < horizontal) {
      j = static_cast<int>(e / (nx - 1)), i = static_cast<int>(e % (nx - 1));
      i2 = i + 1, j2 = j;
    } else {
      j = static_cast<int>((e - horizontal) / nx), i = static_cast<int>((e - horizontal) % nx);
      i2 = i, j2 = j + 1;
    }
    const double a = g.At(i, j), b = g.At(i2, j2);
    const double s = std::clamp((level - a) / (b - a), 0.0, 1.0);
    return {g.x0 + (i + s * (i2 - i)) * g.cx, g.y0 + (j + s * (j2 - j)) * g.cy};
  };

  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> next(edges, kNone);
  for (int j = 0; j + 1 < ny; ++j) {
    for (int i = 0; i + 1 < nx; ++i) {
      // Corners counter-clockwise from the south-west; edge k joins corner k to corner k + 1.
      const bool in[4] = {inside(i, j), inside(i + 1, j), inside(i + 1, j + 1), inside(i, j + 1)};
      const int count = in[0] + in[1] + in[2] + in[3];
      if (count == 0 || count == 4) continue;
      const size_t edge[4] = {h_edge(i, j), v_edge(i + 1, j), h_edge(i, j + 1), v_edge(i, j)};
      if (count == 2 && in[0] == in[2]) {
        // A saddle: two opposite corners inside. The mean of the corners says whether the
        // inside joins across the cell's centre (then each outside corner is cut off on its own)
        // or not (then each inside corner is).
        const double centre =
            (g.At(i, j) + g.At(i + 1, j) + g.At(i + 1, j + 1) + g.At(i, j + 1)) / 4;
        const bool joined = centre >= level;
        for (int k = 0; k < 4; ++k) {
          const size_t before = edge[(k + 3) % 4], after = edge[k];
          if (joined && !in[k]) next[before] = after;
          if (!joined && in[k]) next[after] = before;
        }
        continue;
      }
      // One run of inside corners: the curve enters through the edge leaving it and exits
      // through the edge entering it.
      size_t from = kNone, to = kNone;
      for (int k = 0; k < 4; ++k) {
        if (in[k] && !in[(k + 1) % 4]) from = edge[k];
        if (!in[k] && in[(k + 1) % 4]) to = edge[k];
      }
      next[from] = to;
    }
  }

  std::vector<std::vector<Point>> rings;
  std::vector<bool> used(edges, false);
  for (size_t start = 0; start < edges; ++start) {
    if (next[start] == kNone || used[start]) continue;
    std::vector<Point> ring;
    size_t e = start;
    while (e != kNone && !used[e]) {
      used[e] = true;
      ring.push_back(crossing(e));
      e = next[e];
    }
    // Every crossing has one way in and one way out, so each chain closes on its start.
    if (e == start && ring.size() >= 3) rings.push_back(std::move(ring));
  }
  return rings;
}

double SignedArea(const std::vector<Point>& ring) {
  double twice = 0;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    twice += (ring[j].x - ring[i].x) * (ring[j].y + ring[i].y);
  }
  return twice / 2;
}

template <class P, class X, class Y>
bool InsideRing(const std::vector<P>& ring, double px, double py, X x, Y y) {
  bool in = false;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const double xi = x(ring[i]), yi = y(ring[i]), xj = x(ring[j]), yj = y(ring[j]);
    if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

// The rings of one grid grouped into polygons: a ring inside an even number of others is an
// outer ring, one inside an odd number a hole of the innermost ring around it. Contours never
// cross, so one vertex tells whether a ring lies inside another.
std::vector<std::vector<std::vector<Point>>> PolygonsOf(std::vector<std::vector<Point>> rings) {
  const size_t n = rings.size();
  std::vector<Box> boxes(n);
  for (size_t r = 0; r < n; ++r) {
    Box b{rings[r][0].x, rings[r][0].x, rings[r][0].y, rings[r][0].y};
    for (const Point& p : rings[r]) b.Join({p.x, p.x, p.y, p.y});
    boxes[r] = b;
  }
  auto px = [](const Point& p) { return p.x; };
  auto py = [](const Point& p) { return p.y; };
  std::vector<std::vector<size_t>> around(n);  // the rings that hold ring r
  for (size_t r = 0; r < n; ++r) {
    const Point probe = rings[r][0];
    for (size_t s = 0; s < n; ++s) {
      if (s != r && boxes[s].Holds(probe) && InsideRing(rings[s], probe.x, probe.y, px, py)) {
        around[r].push_back(s);
      }
    }
  }
  std::vector<std::vector<std::vector<Point>>> polygons;
  std::vector<size_t> polygon_of(n, SIZE_MAX);
  for (size_t r = 0; r < n; ++r) {
    if (around[r].size() % 2 != 0) continue;
    if (SignedArea(rings[r]) < 0) std::reverse(rings[r].begin(), rings[r].end());
    polygon_of[r] = polygons.size();
    polygons.push_back({std::move(rings[r])});
  }
  for (size_t r = 0; r < n; ++r) {
    if (around[r].size() % 2 == 0) continue;
    for (const size_t s : around[r]) {
      if (around[s].size() + 1 != around[r].size()) continue;
      if (SignedArea(rings[r]) > 0) std::reverse(rings[r].begin(), rings[r].end());
      polygons[polygon_of[s]].push_back(std::move(rings[r]));
      break;
    }
  }
  return polygons;
}

double RoundMicro(double degrees) {
  // + 0.0 turns a rounded -0 into 0.
  return std::round(degrees * 1e6) / 1e6 + 0.0;
}

// A plane polygon on the ground: shifted by whole turns so that its westernmost outer point is
// in [-180, 180), rounded, with rings closed. Rings that rounding leaves with under three
// distinct points are dropped, and so is a polygon whose outer ring goes.
Polygon ToGround(const std::vector<std::vector<Point>>& rings, const Plane& plane) {
  std::vector<Ring> ground;
  for (const std::vector<Point>& ring : rings) {
    Ring out;
    out.reserve(ring.size() + 1);
    for (const Point& p : ring) out.push_back(plane.Inverse(p));
    ground.push_back(std::move(out));
  }
  double west = std::numeric_limits<double>::infinity();
  for (const LatLon& p : ground[0]) west = std::min(west, p.lon);
  const double shift = 360 * std::floor((west + 180) / 360);
  Polygon polygon;
  for (Ring& ring : ground) {
    Ring out;
    for (const LatLon& p : ring) {
      const LatLon q{RoundMicro(p.lat), RoundMicro(p.lon - shift)};
      if (out.empty() || q.lat != out.back().lat || q.lon != out.back().lon) out.push_back(q);
    }
    while (out.size() > 1 && out.back().lat == out.front().lat &&
           out.back().lon == out.front().lon) {
      out.pop_back();
    }
    if (out.size() < 3) {
      if (polygon.empty()) return {};
      continue;
    }
    out.push_back(out.front());
    polygon.push_back(std::move(out));
  }
  return polygon;
}

void AppendNumber(std::string& out, double v) {
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, result.ptr);
}

std::string Describe(double v) {
  std::string s;
  AppendNumber(s, v);
  return s;
}

}  // namespace

Bandwidth KernelBandwidth(std::span<const LatLon> landings) {
  const LatLon origin = MedianLanding(landings);
  if (std::isnan(origin.lat)) return {kNaN, kNaN};
  return CloudOf(landings, Plane(origin)).h;
}

core::Result<std::vector<Region>> HighestDensityRegions(std::span<const LatLon> landings,
                                                        std::span<const double> probabilities) {
  if (landings.empty()) return core::New("no landings");
  for (size_t i = 0; i < landings.size(); ++i) {
    if (!IsValid(landings[i])) {
      return core::New("landing " + std::to_string(i) + ": not a valid point (lat " +
                       Describe(landings[i].lat) + ", lon " + Describe(landings[i].lon) + ")");
    }
  }
  for (const double p : probabilities) {
    if (!(p > 0 && p <= 1)) return core::New("probability " + Describe(p) + ": not in (0, 1]");
  }

  const Plane plane(MedianLanding(landings));
  const Cloud cloud = CloudOf(landings, plane);
  const std::vector<size_t> order = OrderByX(cloud.points);
  std::vector<double> at_landings = DensitiesAtLandings(cloud, order);
  std::sort(at_landings.begin(), at_landings.end());
  std::vector<Grid> grids;
  for (const Group& group : GroupsOf(cloud)) grids.push_back(GridOf(cloud, group));
  const MassLevels mass(grids);
  // Kernel units to a density per square metre: each kernel integrates to 2π·hx·hy.
  const double per_square_metre =
      1 / (static_cast<double>(landings.size()) * 2 * std::numbers::pi * cloud.h.x * cloud.h.y);

  std::vector<Region> regions;
  for (const double p : probabilities) {
    const double level =
        std::min(QuantileOfSorted(at_landings, 1 - p), mass.LevelFor(kMinMassShare * p));
    Region region{p, level * per_square_metre, {}};
    for (const Grid& grid : grids) {
      for (const auto& rings : PolygonsOf(Contour(grid, level))) {
        Polygon polygon = ToGround(rings, plane);
        if (!polygon.empty()) region.polygons.push_back(std::move(polygon));
      }
    }
    regions.push_back(std::move(region));
  }
  return regions;
}

bool Contains(const Region& region, LatLon p) {
  if (!IsValid(p)) return false;
  const double lon = NormalizeLongitude(p.lon);
  auto x = [](const LatLon& q) { return q.lon; };
  auto y = [](const LatLon& q) { return q.lat; };
  for (const Polygon& polygon : region.polygons) {
    // A polygon's longitudes run from its west edge in [-180, 180) eastwards, past 180 when it
    // crosses the antimeridian; the point's longitude one turn east covers that part.
    for (const double candidate : {lon, lon + 360}) {
      bool in = false;
      for (const Ring& ring : polygon) {
        if (InsideRing(ring, candidate, p.lat, x, y)) in = !in;
      }
      if (in) return true;
    }
  }
  return false;
}

std::string ToGeoJSON(std::span<const Region> regions) {
  std::string out = R"({"type":"FeatureCollection","features":[)";
  for (size_t r = 0; r < regions.size(); ++r) {
    if (r > 0) out += ',';
    out += R"({"type":"Feature","properties":{"probability":)";
    AppendNumber(out, regions[r].probability);
    out += R"(},"geometry":{"type":"MultiPolygon","coordinates":[)";
    const std::vector<Polygon>& polygons = regions[r].polygons;
    for (size_t i = 0; i < polygons.size(); ++i) {
      if (i > 0) out += ',';
      out += '[';
      for (size_t k = 0; k < polygons[i].size(); ++k) {
        if (k > 0) out += ',';
        out += '[';
        const Ring& ring = polygons[i][k];
        for (size_t v = 0; v < ring.size(); ++v) {
          if (v > 0) out += ',';
          out += '[';
          AppendNumber(out, ring[v].lon);
          out += ',';
          AppendNumber(out, ring[v].lat);
          out += ']';
        }
        out += ']';
      }
      out += ']';
    }
    out += "]}}";
  }
  out += "]}";
  return out;
}

core::Result<std::string> RegionsGeoJSON(std::span<const LatLon> landings,
                                         std::span<const double> probabilities) {
  core::Result<std::vector<Region>> regions = HighestDensityRegions(landings, probabilities);
  if (!regions) return regions.error();
  return ToGeoJSON(*regions);
}

}  // namespace velmora::spread
