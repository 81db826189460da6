#pragma once
// Colours and text styles shared by the GUI's windows; colours are given as RGBA in 0..1.

#include <QString>

class QLabel;
class QWidget;

namespace talv::style {

struct Rgba {
    double r, g, b, a = 1.0;
};

inline constexpr Rgba kBlue{0.094, 0.565, 1};
inline constexpr Rgba kWhite{1, 1, 1};
inline constexpr Rgba kDarkText{0.2, 0.2, 0.2};
inline constexpr Rgba kGreyText{0.6, 0.6, 0.6};
inline constexpr Rgba kMidGreyText{0.4, 0.4, 0.4};
inline constexpr Rgba kSuccess{0.32, 0.77, 0.1};
inline constexpr Rgba kFailure{1, 0.302, 0.31};
inline constexpr Rgba kInformation{0.35, 0.35, 0.35};

// "rgba(r, g, b, a)" for a style sheet.
QString css(Rgba c);

// A label that never interprets its text as markup: identity names and error texts come from callers.
QLabel* plain_label(const QString& text, int pixel_size, Rgba colour, QWidget* parent = nullptr);
void set_label_style(QLabel* label, int pixel_size, Rgba colour);

}  // namespace talv::style
