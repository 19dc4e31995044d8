// Fitting a placed screen into the field of view and out of the centre clear zone.
#pragma once

#include "storage/records.hpp"

namespace kv {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;

// Angular half-width and half-height of a screen, in degrees.
double half_width_deg(double width_m, double distance_m);
double half_height_deg(double height_m, double distance_m);

// The layout's limits bounded as the fitting uses them.
struct FovBounds {
  double L;  // yaw limit
  double M;  // pitch limit
  double O;  // zone half-width
  double B;  // zone bottom
  double T;  // zone top
};
FovBounds fov_bounds(const LayoutConfig& layout);

// Bounds distance and size, then keeps the screen inside the field of view.
void clamp_screen_to_fov(Screen& screen, double fov_yaw_max_deg, double fov_pitch_max_deg);
// Moves the screen to the nearest place beside, above or below the zone; false when none fits.
bool move_screen_out_of_clear_zone(Screen& screen, const FovBounds& b);
// Both of the above, shrinking the screen first when it is too large for any free place.
void fit_screen_to_layout(Screen& screen, const LayoutConfig& layout);

}  // namespace kv
