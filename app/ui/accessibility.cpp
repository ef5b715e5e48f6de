/*
 * Shapes what a screen reader finds in the widget tree, announces short texts and draws a focus
 * ring for keyboard users. The helpers only mark widgets with dynamic properties; factory() reads
 * the leaf and filter marks when Qt asks for an accessible interface, and the interfaces read the
 * role and hidden marks at each query. KivoAnnouncer holds a text back on a timer before
 * presenting it. KivoFocusRing watches the whole application's focus and events, and all rings
 * share one flag for the last kind of input.
 */
#include "ui/accessibility.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QFocusFrame>
#include <QMenu>
#include <QPainter>
#include <QTimer>

#include "ui/theme.h"

namespace {

constexpr const char* kHidden = "kivoA11yHidden";
constexpr const char* kFilter = "kivoA11yFilter";
constexpr const char* kLeaf = "kivoA11yLeaf";
constexpr const char* kRole = "kivoA11yRole";
constexpr const char* kOutline = "kivoFocusOutline";

// Whether the last input came from the keyboard, shared by every window's ring:
// a sheet opened with the keyboard shows its ring at once.
bool keyboardInUse = false;

// Classes of ours whose accessible children are filtered (and whose role may be set).
const QStringList& ownClasses() {
    static const QStringList names{QStringLiteral("PairView"), QStringLiteral("KivoStepIndicator"),
                                   QStringLiteral("KivoTazuQRCard"),
                                   QStringLiteral("KivoAnnouncer"),
                                   QStringLiteral("KivoFocusRing")};
    return names;
}

// QAccessibleWidget whose children leave out what is hidden from the reader.
class FilteringWidget : public QAccessibleWidget {
  public:
    FilteringWidget(QWidget* widget, QAccessible::Role fallback)
        : QAccessibleWidget(widget, fallback), fallback_(fallback) {}

    QAccessible::Role role() const override {
        // Read at each call, so setRole() works on an interface that already exists. A role set
        // this way also wins over the Window role.
        const QVariant role = widget()->property(kRole);
        if (role.isValid()) {
            return static_cast<QAccessible::Role>(role.toInt());
        }
        return widget()->isWindow() ? QAccessible::Window : fallback_;
    }
    int childCount() const override { return static_cast<int>(shownChildren().size()); }
    QAccessibleInterface* child(int index) const override {
        const QWidgetList children = shownChildren();
        if (index < 0 || index >= children.size()) {
            return nullptr;
        }
        return QAccessible::queryAccessibleInterface(children.at(index));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) {
            return -1;
        }
        // An object that is no widget casts to null, which the list does not hold, so the result
        // is -1.
        return static_cast<int>(shownChildren().indexOf(qobject_cast<QWidget*>(child->object())));
    }

  private:
    // Built anew for each query, so count, index and lookup follow one order and a later
    // hideFromReader() takes effect without a new interface. Visibility is not consulted: a widget
    // closed with hide() is still listed.
    QWidgetList shownChildren() const {
        QWidgetList shown;
        for (QObject* o : widget()->children()) {
            auto* w = qobject_cast<QWidget*>(o);
            if (!w || w->isWindow() || qobject_cast<QFocusFrame*>(w) || qobject_cast<QMenu*>(w) ||
                KivoAccessibility::isHiddenFromReader(w)) {
                continue;
            }
            shown.append(w);
        }
        return shown;
    }

    QAccessible::Role fallback_;
};

// A push button whose inner labels are presentation only.
class LeafButton : public QAccessibleWidget {
  public:
    explicit LeafButton(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}

    // The four overrides belong together: they close the way to the inner labels by count, by
    // index and by screen position alike.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (button()->isDown()) {
            s.pressed = true;
        }
        return s;
    }
    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled()) {
            names << pressAction();
        }
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == pressAction()) {
            if (widget()->isEnabled()) {
                // animateClick() shows the button pressed and releases it a moment later, so the
                // click is delivered after this call has returned.
                button()->animateClick();
            }
            return;
        }
        QAccessibleWidget::doAction(action);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    // The cast holds because factory() creates a LeafButton only after qobject_cast has confirmed
    // a QAbstractButton.
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// Qt calls this with one class name after another, from the object's own class up to its bases,
// until an interface is returned. A null result therefore means "try the next name": a marked
// subclass of QFrame can be passed over under its own name and matched later as "QFrame".
QAccessibleInterface* factory(const QString& key, QObject* object) {
    if (!object || !object->isWidgetType()) {
        return nullptr;
    }
    auto* w = static_cast<QWidget*>(object);
    // The first key is the object's own class: ours take precedence over Qt's.
    if (w->property(kLeaf).toBool() && qobject_cast<QAbstractButton*>(w)) {
        return new LeafButton(w);
    }
    if (ownClasses().contains(key)) {
        return new FilteringWidget(w, QAccessible::Client);
    }
    if (w->property(kFilter).toBool()) {
        if (key == QLatin1String("QFrame")) {
            return new FilteringWidget(w, QAccessible::Border);
        }
        if (key == QLatin1String("QWidget")) {
            return new FilteringWidget(w, QAccessible::Client);
        }
    }
    return nullptr;
}

// An interface made before the widget was marked is Qt's own; drop it so that the
// next query builds ours.
template <class Ours>
void adopt(QWidget* widget) {
    // Callers set their property before coming here, because the query below may itself build the
    // interface through factory(). With the mark missing at that moment, Qt's interface would be
    // built and then deleted to no effect.
    KivoAccessibility::install();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    if (iface && !dynamic_cast<Ours*>(iface)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
    }
}

bool isPictograph(char32_t c) {
    if (c == 0x200D || c == 0x20E3 || (c >= 0xFE00 && c <= 0xFE0F)) {
        return true;  // joiners and variation selectors of emoji sequences
    }
    // Symbol_Other is wider than emoji: "©" and "°" belong to it as well, while "+" is a
    // mathematical symbol and stays.
    return QChar::category(c) == QChar::Symbol_Other;
}

}  // namespace

namespace KivoAccessibility {

void install() {
    // The static initialiser runs once, so repeated calls from adopt() and from each announcer
    // register the factory a single time.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
}

void hideFromReader(QWidget* widget) {
    // The mark is honoured by a parent whose interface is a FilteringWidget; under a parent with
    // Qt's own interface it changes nothing.
    widget->setProperty(kHidden, true);
}

bool isHiddenFromReader(const QWidget* widget) {
    return widget->property(kHidden).toBool();
}

void filterChildren(QWidget* panel) {
    panel->setProperty(kFilter, true);
    adopt<FilteringWidget>(panel);
}

void makeLeafButton(QAbstractButton* button, const QString& name) {
    button->setProperty(kLeaf, true);
    adopt<LeafButton>(button);
    button->setAccessibleName(name);
}

void setRole(QWidget* widget, QAccessible::Role role) {
    widget->setProperty(kRole, static_cast<int>(role));
}

QString spokenText(const QString& text) {
    QString spoken;
    // Works on whole code points, since most emoji take two UTF-16 units that mean nothing singly.
    // simplified() then closes the gap: "Done ✅ now" becomes "Done now".
    for (const char32_t c : text.toUcs4()) {
        if (!isPictograph(c)) {
            spoken += QString::fromUcs4(&c, 1);
        }
    }
    return spoken.simplified();
}

QList<QWidget*> focusChain(QWidget* root) {
    QList<QWidget*> chain;
    QWidget* w = root->nextInFocusChain();
    // The focus chain is circular, so the walk ends when it comes back to root. It also runs
    // through widgets outside root, which isAncestorOf() leaves out.
    while (w && w != root && !chain.contains(w)) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() &&
            root->isAncestorOf(w)) {
            chain.append(w);
        }
        w = w->nextInFocusChain();
    }
    return chain;
}

}  // namespace KivoAccessibility

// --- announcer -------------------------------------------------------------------

KivoAnnouncer::KivoAnnouncer(QWidget* parent) : QWidget(parent) {
    KivoAccessibility::install();
    setObjectName(QStringLiteral("announcer"));
    KivoAccessibility::setRole(this, QAccessible::Notification);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(0, 0, 1, 1);
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    connect(settle_, &QTimer::timeout, this, &KivoAnnouncer::present);
}

void KivoAnnouncer::announce(const QString& text) {
    const QString spoken = KivoAccessibility::spokenText(text);
    if (spoken.isEmpty()) {
        return;
    }
    // A newer text replaces the waiting one and start() restarts the timer, so of two texts within
    // the settle time only the second is announced. With no settle time the text is presented
    // before announce() returns.
    pending_ = spoken;
    if (settleMs_ <= 0) {
        present();
        return;
    }
    settle_->start(settleMs_);
}

void KivoAnnouncer::present() {
    if (pending_.isEmpty()) {
        return;
    }
    // pending_ is emptied before the signal goes out, so a slot that calls announce() again does
    // not have its new text wiped.
    last_ = pending_;
    pending_.clear();
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // Qt's own announcement (AT-SPI "Announcement"), which readers speak as it
    // comes; the notification keeps the text for a reader that looks again.
    setAccessibleName(last_);
    QAccessibleAnnouncementEvent event(this, last_);
    event.setPoliteness(QAccessible::AnnouncementPoliteness::Polite);
    QAccessible::updateAccessibility(&event);
#else
    // A notification that turns "showing" is what readers present.
    hide();
    // The name changes while the widget is hidden, so the text is in place when it turns
    // "showing".
    setAccessibleName(last_);
    show();
#endif
    emit announced(last_);
}

// --- focus ring ------------------------------------------------------------------

KivoFocusRing::KivoFocusRing(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("focusRing"));
    KivoAccessibility::hideFromReader(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    // Pointer users get no ring until they type; keyboard users get it at once.
    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { follow(now); });
}

void KivoFocusRing::setFocusRingTarget(QWidget* focusable, QWidget* outline) {
    // The property holds a bare pointer, so outline has to stay alive for as long as focusable can
    // take focus. A null outline puts the ring around focusable itself.
    focusable->setProperty(kOutline, QVariant::fromValue<QObject*>(outline));
}

void KivoFocusRing::follow(QWidget* focused) {
    // Cleared first, so that focus going to another window or to nothing makes place() hide the
    // ring.
    target_ = nullptr;
    if (focused && focused->window() == parentWidget()->window()) {
        auto* outline = qobject_cast<QWidget*>(focused->property(kOutline).value<QObject*>());
        target_ = outline ? outline : focused;
    }
    place();
}

bool KivoFocusRing::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress: {
            const bool keyboard = event->type() == QEvent::KeyPress;
            // The second test covers a ring that lags behind the shared flag: if another window's
            // ring has already set keyboardInUse, the first test is false here, but ring_ is still
            // null on a key press and place() has to run. Further keys with the ring showing
            // change nothing.
            if (keyboard != keyboardInUse || keyboard != !ring_.isNull()) {
                keyboardInUse = keyboard;
                place();
            }
            break;
        }
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            // The ring's own events are left out because place() moves and shows it, which would
            // lead straight back here. Ancestors count as well, since moving one shifts the target
            // within the window.
            if (target_ && watched != this && watched->isWidgetType()) {
                auto* w = static_cast<QWidget*>(watched);
                if (w == target_ || w->isAncestorOf(target_)) {
                    place();
                }
            }
            break;
        default:
            break;
    }
    // The filter only observes; returning true would keep the event from its receiver.
    return false;
}

void KivoFocusRing::place() {
    QWidget* window = parentWidget();
    if (!target_ || !keyboardInUse || !target_->isVisible() || !window) {
        ring_ = QRect();
        hide();
        return;
    }
    // In window coordinates, three pixels wider on each side: a 100 x 30 target at (20, 40) gives
    // 106 x 36 at (17, 37). The ring widget covers the whole window, so paintEvent can use this
    // rectangle unchanged.
    ring_ = QRect(target_->mapTo(window, QPoint(0, 0)), target_->size()).adjusted(-3, -3, 3, 3);
    setGeometry(window->rect());
    raise();
    show();
    update();
}

void KivoFocusRing::paintEvent(QPaintEvent*) {
    if (ring_.isNull()) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(KivoTheme::focusRing(), 2));
    p.setBrush(Qt::NoBrush);
    // Drawn one pixel in, half the pen's width, so the stroke stays within ring_. A ring 36 high
    // leaves 34 and a radius of min(17, 14) = 14; one 22 high leaves 20 and gets fully round ends
    // with radius 10.
    const QRectF r = QRectF(ring_).adjusted(1, 1, -1, -1);
    const qreal radius = qMin(r.height() / 2.0, 14.0);
    p.drawRoundedRect(r, radius, radius);
}
