#include "pin_dialog/pin_window.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QShortcut>
#include <QTextLayout>
#include <QVBoxLayout>
#include <xcb/xcb.h>

#include "style/style.hpp"

namespace talv::pin_dialog {
namespace {

using style::css;
using style::Rgba;

constexpr int kMarginX = 20;
constexpr int kOriginPaddingX = 10;
constexpr int kOriginPaddingY = 5;
constexpr int kOriginTextWidth = kPinWindowWidth - 2 * kMarginX - 2 * kOriginPaddingX - 2;
// What a window manager's frame may take of the screen's height.
constexpr int kFrameAllowance = 40;
constexpr Rgba kOriginBackground{0.941, 0.961, 1};
constexpr Rgba kOriginBorder{0.678, 0.776, 1};
constexpr Rgba kDisabledButtonBackground{0.9, 0.9, 0.9};

QLineEdit* secure_input(const char* widget_id, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(widget_id));
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet(QStringLiteral("QLineEdit { font-size: 14px; }"));
    return edit;
}

QString button_css(Rgba background, Rgba text, int v, int h) {
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: none; border-radius: 4px; padding: %3px %4px;"
               " font-size: 13px; }")
        .arg(css(background), css(text))
        .arg(v)
        .arg(h);
}

// The cancel button, greyed while it takes no click, as the confirm button is.
QString cancel_button_css() {
    return button_css(style::kWhite, style::kMidGreyText, 7, 18) +
           QStringLiteral(" QPushButton:disabled { background: %1; color: %2; }")
               .arg(css(kDisabledButtonBackground), css(style::kGreyText));
}

// What the empty PIN input says, and in which colour: the mode's placeholder in the toolkit's grey.
struct Hint {
    QString text;
    std::optional<Rgba> colour;
};
Hint hint_of(PinHint hint, const QString& placeholder) {
    switch (hint) {
        case PinHint::ClickToType: return {QStringLiteral("点击此处输入 PIN"), style::kBlue};
        case PinHint::WaitAfterOpening: return {QStringLiteral("窗口刚刚打开，请稍候再输入 PIN"), style::kFailure};
        case PinHint::WaitAfterError: return {QStringLiteral("请稍候再输入 PIN"), style::kFailure};
        case PinHint::Placeholder: break;
    }
    return {placeholder, std::nullopt};
}

QColor colour_of(Rgba c) { return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b)); }

// Lines a text shown from a request may take.
constexpr int kMaxLines = 4;
// Lines of an error text: the window keeps room for them from the start.
constexpr int kErrorLines = 2;

// `text` without its first `dropped` characters, never splitting a surrogate pair.
QString without_first(const QString& text, qsizetype dropped) {
    if (dropped > 0 && dropped < text.size() && text[dropped].isLowSurrogate()) ++dropped;
    return text.mid(dropped);
}

}  // namespace

// A plain-text label whose lines break at word boundaries, or anywhere within a word too long for
// a line (a name without spaces, an e-mail address), so that no part of it runs past the window's
// edge; it shows at most `max_lines` lines, however wide the characters of its text. One part of
// its text may be set in bold.
class WrappedLabel : public QLabel {
public:
    WrappedLabel(int pixel_size, style::Rgba colour, QWidget* parent, int max_lines = kMaxLines,
                 QTextOption::WrapMode wrap = QTextOption::WrapAtWordBoundaryOrAnywhere)
        : QLabel(parent), m_max_lines(max_lines), m_wrap(wrap) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        style::set_label_style(this, pixel_size, colour);
    }

    // At most `lines` lines from now on.
    void set_max_lines(int lines) {
        if (lines == m_max_lines) return;
        m_max_lines = lines;
        updateGeometry();
    }

    // The characters [from, from + length) of the text in bold.
    void set_bold(int from, int length) { m_formats = bold_range(from, length); }

    // Whether `text`, with [bold_from, bold_from + bold_length) in bold, laid out at `width` takes at
    // most this label's lines.
    bool fits(const QString& text, int width, int bold_from = 0, int bold_length = 0) const {
        QTextLayout layout;
        bool complete = false;
        lay_out(layout, text, width, bold_range(bold_from, bold_length), &complete);
        return complete;
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const auto margins = contentsMargins();
        QTextLayout layout;
        return static_cast<int>(std::ceil(lay_out(layout, text(), width - margins.left() - margins.right(), m_formats))) +
               margins.top() + margins.bottom();
    }
    QSize sizeHint() const override {
        const int width = fontMetrics().horizontalAdvance(text()) + contentsMargins().left() + contentsMargins().right();
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override { return {fontMetrics().maxWidth(), heightForWidth(fontMetrics().maxWidth())}; }

protected:
    void paintEvent(QPaintEvent*) override {
        const QRect area = contentsRect();
        QTextLayout layout;
        lay_out(layout, text(), area.width(), m_formats);
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        layout.draw(&painter, area.topLeft());
    }

private:
    // Lays `text` out in lines of `width`; the height of the lines shown. `complete`, when given,
    // tells whether every character found a line.
    qreal lay_out(QTextLayout& layout, QString shown, int width, const QList<QTextLayout::FormatRange>& formats,
                  bool* complete = nullptr) const {
        ensurePolished();
        shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
        layout.setText(shown);
        layout.setFont(font());
        layout.setFormats(formats);
        QTextOption option(Qt::AlignLeft | Qt::AlignTop);
        option.setWrapMode(m_wrap);
        layout.setTextOption(option);
        qreal height = 0;
        int end = 0;
        layout.beginLayout();
        for (int lines = 0; lines < m_max_lines; ++lines) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(std::max(width, 1));
            line.setPosition(QPointF(0, height));
            height += line.height();
            end = line.textStart() + line.textLength();
        }
        layout.endLayout();
        if (complete) *complete = end >= shown.size();
        return height;
    }

    static QList<QTextLayout::FormatRange> bold_range(int from, int length) {
        if (length <= 0) return {};
        QTextLayout::FormatRange bold;
        bold.start = from;
        bold.length = length;
        bold.format.setFontWeight(QFont::Bold);
        return {bold};
    }

    int m_max_lines;
    QTextOption::WrapMode m_wrap;
    QList<QTextLayout::FormatRange> m_formats;
};

// Who asks, in a box of its own and larger than any text a page chooses: the origin whole with its
// registrable domain in bold. Only where that takes more than the label's lines is the host's head
// shortened from its left ("…" in its place), and where even that does not fit, the emphasised part
// too: the window gives the box lines enough that a DNS name's registrable domain is never cut.
class OriginLabel final : public WrappedLabel {
public:
    // An origin has no words: its lines are filled to the end.
    explicit OriginLabel(QWidget* parent) : WrappedLabel(14, style::kDarkText, parent, kMaxLines, QTextOption::WrapAnywhere) {
        setContentsMargins(kOriginPaddingX + 1, kOriginPaddingY + 1, kOriginPaddingX + 1, kOriginPaddingY + 1);
    }

    // Shows `line` in lines of `width`; whether its emphasised part shows whole.
    bool show_line(const OriginLine& line, int width) {
        const QString lead = QString::fromStdString(line.lead) + QString::fromStdString(line.origin.scheme);
        const QString head = QString::fromStdString(line.origin.head);
        const QString emphasised = QString::fromStdString(line.origin.emphasised);
        const QString after = QString::fromStdString(line.origin.port) + QString::fromStdString(line.tail);
        const QString ellipsis(QChar(0x2026));
        struct Shown {
            QString text;
            int bold_from;
            int bold_length;
        };
        const auto compose = [&](const QString& shown_head, const QString& shown_emphasised) {
            return Shown{lead + shown_head + shown_emphasised + after, static_cast<int>((lead + shown_head).size()),
                         static_cast<int>(shown_emphasised.size())};
        };
        const auto fits_shown = [&](const Shown& shown) { return fits(shown.text, width, shown.bold_from, shown.bold_length); };
        // The fewest characters dropped from the left of `part` for the line to fit.
        const auto fewest_dropped = [&](const QString& part, const auto& line_with) {
            qsizetype low = 1, high = part.size();
            while (low < high) {
                const qsizetype mid = low + (high - low) / 2;
                if (fits_shown(line_with(ellipsis + without_first(part, mid)))) high = mid;
                else low = mid + 1;
            }
            return low;
        };
        Shown shown = compose(head, emphasised);
        bool emphasised_whole = true;
        if (!fits_shown(shown)) {
            if (!head.isEmpty() && fits_shown(compose(ellipsis, emphasised))) {
                const auto dropped = fewest_dropped(head, [&](const QString& h) { return compose(h, emphasised); });
                shown = compose(ellipsis + without_first(head, dropped), emphasised);
            } else if (!emphasised.isEmpty()) {
                // The head goes first, whole: the "…" before what is left of the emphasised part stands for both.
                const auto dropped = fewest_dropped(emphasised, [&](const QString& e) { return compose({}, e); });
                shown = compose({}, ellipsis + without_first(emphasised, dropped));
                emphasised_whole = false;
            }
        }
        const QString& text = shown.text;
        set_bold(shown.bold_from, shown.bold_length);
        setProperty("emphasised", text.mid(shown.bold_from, shown.bold_length));
        if (this->text() != text) setText(text);
        update();
        return emphasised_whole;
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(colour_of(kOriginBorder), 1));
            painter.setBrush(colour_of(kOriginBackground));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        }
        WrappedLabel::paintEvent(event);
    }
};

namespace {

void set_text_if_changed(QLineEdit* edit, const codec::SecretString& value) {
    QString text = QString::fromUtf8(value.view().data(), static_cast<qsizetype>(value.size()));
    if (edit->text() != text) edit->setText(text);
}

}  // namespace

PinWindow::PinWindow(Emit sink) : m_emit(std::move(sink)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("pin-window"));
    setAutoFillBackground(true);
    setStyleSheet(QStringLiteral("QWidget#pin-window { background: %1; }").arg(css(style::kWhite)));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kMarginX, 18, kMarginX, 18);
    column->setSpacing(12);

    m_title = style::plain_label({}, 16, style::kDarkText, this);
    // Under the title, in both modes: who asks and for what, so that a person can tell one page's
    // request from another's and see what the next Enter allows. Who asks is the one line a page
    // cannot choose: it stands in a box of its own, larger and darker than the texts a page chooses
    // (the names of identities and devices), which keep the small grey type of the lines under it.
    m_origin = new OriginLabel(this);
    m_origin->setObjectName(QStringLiteral("pin-origin"));
    // Each line below, like the prompt, takes at most the four lines a name of the longest shown
    // length needs: however wide its characters, a name pushes the inputs and buttons no further down.
    m_operation = new WrappedLabel(12, style::kMidGreyText, this);
    m_operation->setObjectName(QStringLiteral("pin-operation"));
    m_warning = new WrappedLabel(12, style::kFailure, this);
    m_warning->setObjectName(QStringLiteral("pin-warning"));
    auto* asker = new QVBoxLayout;
    asker->setSpacing(4);
    asker->addWidget(m_origin);
    asker->addWidget(m_operation);
    asker->addWidget(m_warning);
    m_prompt = new WrappedLabel(12, style::kGreyText, this);
    m_pin = secure_input(kPinInputId, this);
    m_confirm = secure_input(kPinConfirmInputId, this);
    m_confirm->setPlaceholderText(QStringLiteral("请再次输入 PIN 码"));

    // The error box and the "verifying" line take turns in a place kept for the longer of them from
    // the start, so that neither moves the buttons when it appears.
    m_status = new QWidget(this);
    auto* status_column = new QVBoxLayout(m_status);
    status_column->setContentsMargins(0, 0, 0, 0);
    status_column->setSpacing(0);
    m_error_box = new QFrame(m_status);
    m_error_box->setObjectName(QStringLiteral("pin-error-box"));
    m_error_box->setStyleSheet(QStringLiteral("QFrame#pin-error-box { background: %1; border-radius: 4px; }")
                                   .arg(css(Rgba{1, 0.949, 0.94})));
    auto* error_row = new QHBoxLayout(m_error_box);
    error_row->setContentsMargins(10, 7, 10, 7);
    error_row->setSpacing(6);
    error_row->addWidget(style::plain_label(QStringLiteral("⚠"), 13, style::kFailure, m_error_box), 0, Qt::AlignVCenter);
    m_error_text = new WrappedLabel(12, style::kFailure, m_error_box, kErrorLines);
    error_row->addWidget(m_error_text, 1, Qt::AlignVCenter);
    m_verifying = style::plain_label(QStringLiteral("正在验证..."), 12, style::kGreyText, m_status);
    status_column->addWidget(m_error_box);
    status_column->addWidget(m_verifying);
    status_column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setStyleSheet(cancel_button_css());
    m_ok = new QPushButton(QStringLiteral("确认"), this);
    buttons->addWidget(m_cancel, 0, Qt::AlignVCenter);
    buttons->addWidget(m_ok, 0, Qt::AlignVCenter);

    column->addWidget(m_title);
    column->addLayout(asker);
    column->addWidget(m_prompt);
    column->addWidget(m_pin);
    column->addWidget(m_confirm);
    column->addWidget(m_status);
    column->addLayout(buttons);
    column->addStretch(1);

    connect(m_pin, &QLineEdit::textEdited, this,
            [this](const QString& t) { m_emit(report::PinEdited{codec::SecretString(t.toStdString())}); });
    connect(m_confirm, &QLineEdit::textEdited, this,
            [this](const QString& t) { m_emit(report::ConfirmEdited{codec::SecretString(t.toStdString())}); });
    connect(m_pin, &QLineEdit::returnPressed, this, [this] {
        if (m_mode == PinMode::Set)
            m_emit(report::FocusConfirm{});
        else
            m_emit(report::Confirm{});
    });
    connect(m_confirm, &QLineEdit::returnPressed, this, [this] { m_emit(report::Confirm{}); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_emit(report::Cancel{}); });
    connect(m_ok, &QPushButton::clicked, this, [this] { m_emit(report::Confirm{}); });
    // Escape cancels, as in any dialog.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] { m_emit(report::Cancel{}); });
    // Every key that reaches the window passes here first, whichever part of it has the focus.
    for (QWidget* part : std::initializer_list<QWidget*>{this, m_pin, m_confirm, m_cancel, m_ok}) part->installEventFilter(this);
}

bool PinWindow::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return QWidget::eventFilter(watched, event);
    // The keyboard is the person's to give: a window without it takes no key that still reaches it
    // (sent to it by another program, or typed with the pointer over it where focus follows it).
    if (!isActiveWindow()) return true;
    if (!m_taking_input) {
        if (type == QEvent::KeyPress) m_emit(report::KeyWhileQuiet{});
        return type != QEvent::ShortcutOverride;
    }
    return QWidget::eventFilter(watched, event);
}

void PinWindow::refresh(const PinWindowView& view) {
    m_mode = view.mode;
    m_taking_input = view.taking_input;
    // A window shows one request: its texts, and the size they give it, are laid out once for it.
    Shape shape{view.mode, view.title, view.confirm_label, view.set_label, view.origin_line, view.operation_line, view.warning_line};
    if (shape != m_shape) {
        reshape(view);
        m_shape = std::move(shape);
    }
    set_text_if_changed(m_pin, view.pin_input);
    set_text_if_changed(m_confirm, view.confirm_input);
    const Hint hint = hint_of(view.pin_hint, m_placeholder);
    if (m_pin->placeholderText() != hint.text) m_pin->setPlaceholderText(hint.text);
    {
        QPalette palette = m_pin->palette();
        const QColor colour = hint.colour ? colour_of(*hint.colour) : QApplication::palette(m_pin).color(QPalette::PlaceholderText);
        if (palette.color(QPalette::Disabled, QPalette::PlaceholderText) != colour ||
            palette.color(QPalette::Active, QPalette::PlaceholderText) != colour) {
            palette.setColor(QPalette::PlaceholderText, colour);
            m_pin->setPalette(palette);
        }
    }
    // Until the window has shown what it shows for a moment, nothing in it takes a key or a click,
    // and it looks so: the inputs and buttons greyed.
    m_pin->setEnabled(view.taking_input);
    m_confirm->setEnabled(view.taking_input);
    m_cancel->setEnabled(view.taking_input);
    if (view.taking_input && m_wanted_focus) {
        if (auto* edit = findChild<QLineEdit*>(*m_wanted_focus)) edit->setFocus(Qt::OtherFocusReason);
        m_wanted_focus.reset();
    }

    m_error_box->setVisible(view.error_text.has_value());
    m_error_text->setText(QString::fromStdString(view.error_text.value_or("")));
    m_verifying->setVisible(view.verifying);

    bool enabled = view.confirm_enabled;
    m_ok->setEnabled(enabled);
    m_ok->setStyleSheet(enabled ? button_css(style::kBlue, style::kWhite, 7, 20)
                                : button_css(Rgba{0.9, 0.9, 0.9}, style::kGreyText, 7, 20));
}

void PinWindow::reshape(const PinWindowView& view) {
    const bool set_mode = view.mode == PinMode::Set;
    m_title->setText(QString::fromStdString(view.title));
    m_ok->setText(QString::fromStdString(view.confirm_label));
    if (set_mode) {
        m_prompt->setText(
            QStringLiteral("为身份 %1 设置 PIN 码（用于加密保护私钥，请妥善保管）").arg(QString::fromStdString(view.set_label)));
        m_placeholder = QStringLiteral("请设置 PIN 码");
    } else {
        m_prompt->setText(QStringLiteral("请输入 PIN 码"));
        m_placeholder = QStringLiteral("请输入 PIN 码");
    }
    m_pin->setPlaceholderText(hint_of(view.pin_hint, m_placeholder).text);
    m_origin->show_line(view.origin_line, kOriginTextWidth);
    m_operation->setText(QString::fromStdString(view.operation_line));
    m_warning->setText(QString::fromStdString(view.warning_line));
    m_warning->setVisible(!view.warning_line.empty());
    m_confirm->setVisible(set_mode);

    // 400 wide and not resizable, and as high as its content with room for an error of two lines:
    // the size it opens with is the size it keeps. On a screen too low for that (a small one at a
    // large scale), the texts a page chose give up lines first, then the origin down to two (or to
    // the fewest that show its registrable domain whole), then the prompt its place; the origin's
    // registrable domain and port still show.
    if (m_status->minimumHeight() == 0) {
        const QString shown = m_error_text->text();
        m_error_text->setText(QStringLiteral("\n"));
        m_error_box->layout()->activate();
        const int error_height = m_error_box->layout()->totalHeightForWidth(kPinWindowWidth - 2 * kMarginX);
        m_error_text->setText(shown);
        m_status->setFixedHeight(std::max(error_height, m_verifying->sizeHint().height()));
    }
    const auto needed_height = [this] {
        layout()->invalidate();
        layout()->activate();
        return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kPinWindowWidth)
                                             : layout()->totalSizeHint().height();
    };
    int needed = needed_height();
    const int room = (screen() ? screen()->availableGeometry().height() : needed) - kFrameAllowance;
    for (int lines = kMaxLines - 1; lines >= 1 && needed > room; --lines) {
        m_operation->set_max_lines(lines);
        m_prompt->set_max_lines(lines);
        needed = needed_height();
    }
    if (needed > room) {
        // Two lines, or the fewest in which the registrable domain still shows whole: cut from its
        // left, "aaaa…aaabank.test" could read "…bank.test". A host no DNS name could be may be cut.
        const auto shows_whole_in = [&](int lines) {
            m_origin->set_max_lines(lines);
            return m_origin->show_line(view.origin_line, kOriginTextWidth);
        };
        int lines = 2;
        while (lines <= kMaxLines && !shows_whole_in(lines)) ++lines;
        if (lines > kMaxLines) shows_whole_in(2);
        needed = needed_height();
    }
    // Lower still, the prompt goes: the operation line names the identity, the input says what to type.
    if (needed > room) {
        m_prompt->setVisible(false);
        needed = needed_height();
    }
    setFixedSize(kPinWindowWidth, std::max(kPinWindowHeight, needed));
}

void PinWindow::focus_input(const QString& widget_id) {
    auto* edit = findChild<QLineEdit*>(widget_id);
    if (!edit) return;
    // An input that does not take keys yet gets the focus once it does.
    if (edit->isEnabled()) {
        edit->setFocus(Qt::OtherFocusReason);
    } else {
        m_wanted_focus = widget_id;
    }
}

void PinWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && isMinimized()) m_emit(report::Minimised{});
    if (event->type() == QEvent::ActivationChange) m_emit(report::KeyboardChanged{isActiveWindow()});
    QWidget::changeEvent(event);
}

bool PinWindow::nativeEvent(const QByteArray& event_type, void* message, qintptr* result) {
    // Another X client may destroy the window outright (XDestroyWindow): Qt sees no close then and
    // keeps the widget as if shown, so the request would wait for a window nobody can answer.
    if (event_type == "xcb_generic_event_t") {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) == XCB_DESTROY_NOTIFY &&
            reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == internalWinId())
            m_emit(report::Destroyed{});
    }
    return QWidget::nativeEvent(event_type, message, result);
}

void PinWindow::closeEvent(QCloseEvent* event) {
    // Closes by itself; the GUI only hears that it is gone.
    event->accept();
    m_emit(report::Closed{});
}

}  // namespace talv::pin_dialog
