/*
 * Turns 0..1 colours into Qt style sheet text and applies them to labels; a new plain label is
 * styled through the same call that restyles an existing one.
 */
#include "style/style.hpp"

#include <cmath>

#include <QLabel>

namespace talv::style {

QString css(Rgba c) {
    // Rounds instead of cutting off: 0.094 * 255 = 23.97 becomes 24, not 23. Alpha is scaled too,
    // so 1.0 is written as 255.
    auto channel = [](double v) { return static_cast<int>(std::lround(v * 255.0)); };
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(channel(c.r))
        .arg(channel(c.g))
        .arg(channel(c.b))
        .arg(channel(c.a));
}

void set_label_style(QLabel* label, int pixel_size, Rgba colour) {
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; }")
                             .arg(css(colour))
                             .arg(pixel_size));
}

QLabel* plain_label(const QString& text, int pixel_size, Rgba colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    set_label_style(label, pixel_size, colour);
    return label;
}

}  // namespace talv::style
