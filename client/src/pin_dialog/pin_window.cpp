#include "pin_dialog/pin_window.hpp"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>
#include <xcb/xcb.h>

#include "style/style.hpp"

namespace talv::pin_dialog {
namespace {

using style::css;
using style::Rgba;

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

// Lines a text shown from a request may take.
constexpr int kMaxLines = 4;

// A plain-text label whose lines break at word boundaries, or anywhere within a word too long for
// a line (a name without spaces, an e-mail address), so that no part of it runs past the window's
// edge; it shows at most `kMaxLines` lines, however wide the characters of its text.
class WrappedLabel final : public QLabel {
public:
    WrappedLabel(int pixel_size, style::Rgba colour, QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        style::set_label_style(this, pixel_size, colour);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const auto margins = contentsMargins();
        QTextLayout layout;
        return static_cast<int>(std::ceil(lay_out(layout, width - margins.left() - margins.right()))) + margins.top() +
               margins.bottom();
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
        lay_out(layout, area.width());
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        layout.draw(&painter, area.topLeft());
    }

private:
    // Lays the text out in lines of `width`; the height of the lines shown.
    qreal lay_out(QTextLayout& layout, int width) const {
        ensurePolished();
        QString shown = text();
        shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
        layout.setText(shown);
        layout.setFont(font());
        QTextOption option(Qt::AlignLeft | Qt::AlignTop);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        qreal height = 0;
        layout.beginLayout();
        for (int lines = 0; lines < kMaxLines; ++lines) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(std::max(width, 1));
            line.setPosition(QPointF(0, height));
            height += line.height();
        }
        layout.endLayout();
        return height;
    }
};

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
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(12);

    m_title = style::plain_label({}, 16, style::kDarkText, this);
    // Under the title, in both modes: who asks and for what, so that a person can tell one page's
    // request from another's and see what the next Enter allows. Each line, like the prompt, takes
    // at most the four lines an origin or a name of the longest shown length needs: however wide
    // its characters, a name pushes the inputs and buttons no further down.
    m_origin = new WrappedLabel(12, style::kMidGreyText, this);
    m_origin->setObjectName(QStringLiteral("pin-origin"));
    m_operation = new WrappedLabel(12, style::kMidGreyText, this);
    m_operation->setObjectName(QStringLiteral("pin-operation"));
    auto* asker = new QVBoxLayout;
    asker->setSpacing(2);
    asker->addWidget(m_origin);
    asker->addWidget(m_operation);
    m_prompt = new WrappedLabel(12, style::kGreyText, this);
    m_pin = secure_input(kPinInputId, this);
    m_confirm = secure_input(kPinConfirmInputId, this);
    m_confirm->setPlaceholderText(QStringLiteral("请再次输入 PIN 码"));

    m_error_box = new QFrame(this);
    m_error_box->setObjectName(QStringLiteral("pin-error-box"));
    m_error_box->setStyleSheet(QStringLiteral("QFrame#pin-error-box { background: %1; border-radius: 4px; }")
                                   .arg(css(Rgba{1, 0.949, 0.94})));
    auto* error_row = new QHBoxLayout(m_error_box);
    error_row->setContentsMargins(10, 7, 10, 7);
    error_row->setSpacing(6);
    error_row->addWidget(style::plain_label(QStringLiteral("⚠"), 13, style::kFailure, m_error_box), 0, Qt::AlignVCenter);
    m_error_text = style::plain_label({}, 12, style::kFailure, m_error_box);
    m_error_text->setWordWrap(true);
    error_row->addWidget(m_error_text, 1, Qt::AlignVCenter);

    m_verifying = style::plain_label(QStringLiteral("正在验证..."), 12, style::kGreyText, this);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setStyleSheet(button_css(style::kWhite, style::kMidGreyText, 7, 18));
    m_ok = new QPushButton(QStringLiteral("确认"), this);
    buttons->addWidget(m_cancel, 0, Qt::AlignVCenter);
    buttons->addWidget(m_ok, 0, Qt::AlignVCenter);

    column->addWidget(m_title);
    column->addLayout(asker);
    column->addWidget(m_prompt);
    column->addWidget(m_pin);
    column->addWidget(m_confirm);
    column->addWidget(m_error_box);
    column->addWidget(m_verifying);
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
}

void PinWindow::refresh(const PinWindowView& view) {
    m_mode = view.mode;
    bool set_mode = m_mode == PinMode::Set;
    if (set_mode) {
        m_title->setText(QStringLiteral("设置 PIN 码"));
        m_prompt->setText(QStringLiteral("为身份 %1 设置 PIN 码（用于加密保护私钥，请妥善保管）")
                              .arg(QString::fromStdString(view.set_label)));
        m_pin->setPlaceholderText(QStringLiteral("请设置 PIN 码"));
    } else {
        m_title->setText(QStringLiteral("PIN 码验证"));
        m_prompt->setText(QStringLiteral("请输入 PIN 码"));
        m_pin->setPlaceholderText(QStringLiteral("请输入 PIN 码"));
    }
    m_origin->setText(QString::fromStdString(view.origin_line));
    m_operation->setText(QString::fromStdString(view.operation_line));
    m_confirm->setVisible(set_mode);
    set_text_if_changed(m_pin, view.pin_input);
    set_text_if_changed(m_confirm, view.confirm_input);

    m_error_box->setVisible(view.error_text.has_value());
    m_error_text->setText(QString::fromStdString(view.error_text.value_or("")));
    m_verifying->setVisible(view.verifying);

    bool enabled = view.confirm_enabled;
    m_ok->setEnabled(enabled);
    m_ok->setStyleSheet(enabled ? button_css(style::kBlue, style::kWhite, 7, 20)
                                : button_css(Rgba{0.9, 0.9, 0.9}, style::kGreyText, 7, 20));

    // 400 x 240 and not resizable; only when set mode also shows an error does the content need
    // more height than that, and then the window grows rather than cut the prompt off.
    layout()->activate();
    int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kPinWindowWidth)
                                               : layout()->totalSizeHint().height();
    setFixedSize(kPinWindowWidth, std::max(kPinWindowHeight, needed));
}

void PinWindow::focus_input(const QString& widget_id) {
    if (auto* edit = findChild<QLineEdit*>(widget_id)) edit->setFocus(Qt::OtherFocusReason);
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
