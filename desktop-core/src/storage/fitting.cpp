#include "storage/fitting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv {
namespace {

constexpr double kAngleEps = 1e-9;
constexpr double kInf = std::numeric_limits<double>::infinity();

double bound(double v, double lo, double hi, double fallback) {
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, lo, hi);
}

// Flat extent spanned by an angle from the centre to one edge, at distance d.
double extent(double angle_deg, double d) {
  if (angle_deg >= 90.0) return kInf;
  return 2.0 * d * std::tan(angle_deg * kDegToRad);
}

struct Range {
  double lo, hi;
};

// Normalises a candidate range; false when it is empty beyond the tolerance.
bool usable(Range& r) {
  if (r.lo > r.hi + kAngleEps) return false;
  if (r.lo > r.hi) r.lo = r.hi = (r.lo + r.hi) / 2.0;
  return true;
}

}  // namespace

double half_width_deg(double width_m, double distance_m) { return std::atan(width_m / 2.0 / distance_m) * kRadToDeg; }
double half_height_deg(double height_m, double distance_m) {
  return std::atan(height_m / 2.0 / distance_m) * kRadToDeg;
}

FovBounds fov_bounds(const LayoutConfig& l) {
  FovBounds b{};
  b.L = bound(l.fovYawMaxDeg, 20.0, 170.0, 60.0);
  b.M = bound(l.fovPitchMaxDeg, 8.0, 60.0, 30.0);
  b.O = std::isfinite(l.centerClearHalfYawDeg) ? std::min(l.centerClearHalfYawDeg, 170.0) : 20.0;
  b.B = bound(l.centerClearPitchMinDeg, -60.0, 60.0, -10.0);
  b.T = std::isfinite(l.centerClearPitchMaxDeg) ? std::clamp(l.centerClearPitchMaxDeg, b.B, 60.0) : std::max(b.B, 12.0);
  return b;
}

void clamp_screen_to_fov(Screen& s, double fov_yaw_max_deg, double fov_pitch_max_deg) {
  s.distanceM = bound(s.distanceM, 0.8, 4.0, 2.0);
  s.widthM = bound(s.widthM, 0.2, 2.0, 0.8);
  s.heightM = bound(s.heightM, 0.1, 1.5, 0.4);
  const double L = bound(fov_yaw_max_deg, 20.0, 170.0, 60.0);
  const double M = bound(fov_pitch_max_deg, 8.0, 60.0, 30.0);
  const double D = s.distanceM;
  const double allowed_w = std::clamp(extent(L, D), 0.2, 2.0);
  const double allowed_h = std::clamp(extent(M, D), 0.1, 1.5);
  if (s.widthM > allowed_w || s.heightM > allowed_h) {
    const double fw = s.widthM > allowed_w ? allowed_w / s.widthM : 1.0;
    const double fh = s.heightM > allowed_h ? allowed_h / s.heightM : 1.0;
    const double f = std::min(fw, fh);
    s.widthM = std::clamp(s.widthM * f, 0.2, allowed_w);
    s.heightM = std::clamp(s.heightM * f, 0.1, allowed_h);
  }
  const double hw = half_width_deg(s.widthM, D);
  const double hh = half_height_deg(s.heightM, D);
  if (!std::isfinite(s.yawDeg)) s.yawDeg = 0.0;
  const double ylim = std::max(L - hw, 0.0);
  s.yawDeg = std::clamp(s.yawDeg, -ylim, ylim);
  if (!std::isfinite(s.pitchDeg)) s.pitchDeg = 0.0;
  const double plim = std::max(M - hh, 0.0);
  s.pitchDeg = std::clamp(s.pitchDeg, -plim, plim);
}

bool move_screen_out_of_clear_zone(Screen& s, const FovBounds& b) {
  const double hw = half_width_deg(s.widthM, s.distanceM);
  const double hh = half_height_deg(s.heightM, s.distanceM);
  struct Candidate {
    Range yaw, pitch;
    bool move_yaw;
    bool positive;
  };
  const Candidate cands[4] = {
      {{-(b.L - hw), -(b.O + hw)}, {-(b.M - hh), b.M - hh}, true, false},
      {{b.O + hw, b.L - hw}, {-(b.M - hh), b.M - hh}, true, true},
      {{-(b.L - hw), b.L - hw}, {b.T + hh, b.M - hh}, false, true},
      {{-(b.L - hw), b.L - hw}, {-(b.M - hh), b.B - hh}, false, false},
  };
  bool have = false;
  double best_yaw = 0, best_pitch = 0, best_dist = 0;
  for (Candidate c : cands) {
    if (!usable(c.yaw) || !usable(c.pitch)) continue;
    double y = std::clamp(s.yawDeg, c.yaw.lo, c.yaw.hi);
    double p = std::clamp(s.pitchDeg, c.pitch.lo, c.pitch.hi);
    double& moved = c.move_yaw ? y : p;
    const Range& r = c.move_yaw ? c.yaw : c.pitch;
    double rounded = c.positive ? std::ceil(moved) : std::floor(moved);
    if (rounded >= r.lo - kAngleEps && rounded <= r.hi + kAngleEps) moved = std::clamp(rounded, r.lo, r.hi);
    double dist = std::hypot(y - s.yawDeg, p - s.pitchDeg);
    if (!have || dist < best_dist - kAngleEps) {
      have = true;
      best_yaw = y;
      best_pitch = p;
      best_dist = dist;
    }
  }
  if (!have) return false;
  s.yawDeg = best_yaw;
  s.pitchDeg = best_pitch;
  return true;
}

void fit_screen_to_layout(Screen& s, const LayoutConfig& layout) {
  clamp_screen_to_fov(s, layout.fovYawMaxDeg, layout.fovPitchMaxDeg);
  const double H = layout.centerClearHalfYawDeg;
  const double pmin = layout.centerClearPitchMinDeg;
  const double pmax = layout.centerClearPitchMaxDeg;
  if (!(H > 0.0) || !(pmin < pmax)) return;
  const double hw = half_width_deg(s.widthM, s.distanceM);
  const double hh = half_height_deg(s.heightM, s.distanceM);
  const bool overlaps = s.yawDeg - hw < H && s.yawDeg + hw > -H && s.pitchDeg - hh < pmax && s.pitchDeg + hh > pmin;
  if (!overlaps) return;
  const FovBounds b = fov_bounds(layout);
  if (move_screen_out_of_clear_zone(s, b)) return;

  // Too large for every free place: shrink to the region that keeps most of it.
  struct Region {
    double w, h;
  };
  const Region regions[3] = {
      {std::max(b.L - b.O, 0.0), 2.0 * b.M},
      {2.0 * b.L, std::max(b.M - b.T, 0.0)},
      {2.0 * b.L, std::max(b.M + b.B, 0.0)},
  };
  const double D = s.distanceM;
  bool have = false;
  double best_w = 0, best_h = 0, best_score = 0;
  for (const Region& r : regions) {
    if (!(r.w > 0.0) || !(r.h > 0.0)) continue;
    double max_w = std::floor(std::clamp(extent(r.w / 2.0, D) - 0.0001, 0.0, 2.0) * 1000.0) / 1000.0;
    double max_h = std::floor(std::clamp(extent(r.h / 2.0, D) - 0.0001, 0.0, 1.5) * 1000.0) / 1000.0;
    if (max_w < 0.2 || max_h < 0.1) continue;
    double cw = std::clamp(std::min(s.widthM, max_w), 0.2, 2.0);
    double ch = std::clamp(std::min(s.heightM, max_h), 0.1, 1.5);
    double score = 10.0 * std::min(cw / s.widthM, ch / s.heightM) + cw * ch;
    if (!have || score > best_score) {
      have = true;
      best_w = cw;
      best_h = ch;
      best_score = score;
    }
  }
  if (!have) return;
  s.widthM = best_w;
  s.heightM = best_h;
  clamp_screen_to_fov(s, layout.fovYawMaxDeg, layout.fovPitchMaxDeg);
  (void)move_screen_out_of_clear_zone(s, b);
}

}  // namespace kv
