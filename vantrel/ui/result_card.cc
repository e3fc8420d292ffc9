/*
 * Builds the two faces of the accuracy-result overlay and fills the table texts they show.
 * `summaryModel` and `detailModel` turn a `GazeAccuracyResult` into strings and grades in one
 * language, using `formatNumber`, `formatInteger` and `formatString`, which find the first
 * printf-style conversion in a text and splice a value into it. `ResultOverlayView` holds one face
 * at a time in a single centred grid cell. `rebuild` drops that face and builds the summary or the
 * detail, reading the language from `Localization::shared()` at that moment. Buttons reach the
 * overlay through a `QPointer` and either call `onDone` or `onRecalibrate` or switch faces.
 */
#include "vantrel/ui/result_card.h"

#include <cstdio>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

namespace orvant {
namespace {

// The first conversion of a table text ("%@", "%d", "%.0f", ...): where it
// starts and how long it is; npos when there is none.
std::pair<size_t, size_t> firstConversion(std::string_view format) {
  // The loop stops one character short of the end, so a lone '%' as the last character is never
  // taken as a conversion. A "%%" pair is stepped over and left as written.
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '.' || format[j] == '0' || (format[j] >= '1' && format[j] <= '9'))) ++j;
    // If the digits run to the end of the text (for example "x%.1"), nothing is returned here and
    // the scan goes on past that '%'.
    if (j < format.size()) return {i, j - i + 1};
  }
  return {std::string_view::npos, 0};
}

// Fills the first conversion with `value`, formatted by that conversion when
// it is one of the numeric ones the tables use.
std::string fill(std::string_view format, const std::string& replacement) {
  // This only replaces text and never formats. With no conversion the format comes back unchanged
  // and `replacement` is dropped.
  auto [at, length] = firstConversion(format);
  if (at == std::string_view::npos) return std::string(format);
  std::string out(format.substr(0, at));
  out += replacement;
  out += format.substr(at + length);
  return out;
}

// Returns the conversion text itself, for example "%.1f", or an empty string when there is none.
// The callers pick snprintf or std::to_string from its last character.
std::string conversionOf(std::string_view format) {
  auto [at, length] = firstConversion(format);
  return at == std::string_view::npos ? std::string() : std::string(format.substr(at, length));
}

// Gives "#rrggbb" with no alpha, for use in a CSS colour.
QString htmlColor(Rgb rgb) { return rgb.color().name(QColor::HexRgb); }

QString htmlEscaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

// A run of rich text in the system font at `points` device-independent
// pixels, `weight` and `color`.
QString span(const QString& html, double points, FontWeight weight, Rgb color) {
  // `points` is written as CSS px. `%3` and `%4` are filled in one multi-arg call, so a '%' inside
  // `html` is not read as a placeholder.
  return QStringLiteral("<span style=\"font-size:%1px; font-weight:%2; color:%3\">%4</span>")
      .arg(points)
      .arg(static_cast<int>(qtWeight(weight)))
      .arg(htmlColor(color), html);
}

// Plain text: `text` is shown as given, not as HTML.
Label* makeLabel(const std::string& text, double points, FontWeight weight, Rgb color, Qt::Alignment alignment) {
  auto* label = new Label(QString::fromStdString(text));
  label->style(systemFont(points, weight), color, alignment);
  return label;
}

Label* makeRichLabel(const QString& html, Qt::Alignment alignment) {
  auto* label = new Label();
  label->setTextFormat(Qt::RichText);
  // This font is a base for runs that carry no size of their own; the `span` styles inside `html`
  // set their own size.
  label->setFont(systemFont(13));
  label->setText(html);
  label->setAlignment(alignment | Qt::AlignVCenter);
  return label;
}

// One entry of the detail list; a poor entry sits on a light red pill.
class PointRow : public QWidget {
 public:
  // The grade is read once here. The row repaints from `poor_` and never looks at the model again.
  PointRow(const PointRowModel& model, QWidget* parent = nullptr) : QWidget(parent), poor_(model.grade == AccuracyGrade::poor) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* name = makeLabel(model.name, 11.5, FontWeight::regular, Palette::ink, Qt::AlignLeft);
    name->setObjectName("pointName");
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);  // gives way first
    auto* value = makeLabel(model.value, 11.5, FontWeight::bold, presentation(model.grade).textColor, Qt::AlignRight);
    value->setObjectName("pointValue");
    value->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);  // keeps its width
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 3, 6, 3);
    layout->setSpacing(8);
    layout->addWidget(name, 1, Qt::AlignVCenter);
    layout->addWidget(value, 0, Qt::AlignVCenter);
  }

  bool isPoor() const { return poor_; }

 protected:
  // Rows that are not poor paint nothing, so the card shows through their translucent background.
  void paintEvent(QPaintEvent*) override {
    if (!poor_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 5, 5);
    painter.fillPath(path, Palette::badFill.color());
  }

 private:
  bool poor_;
};

QString legendHtml(const ResultDetailModel& model) {
  QStringList parts;
  // One "● " dot in the grade's dot colour, followed by its range text in the sub colour. The
  // parts are then joined with three non-breaking spaces.
  for (const auto& [grade, range] : model.legend) {
    parts << span(QStringLiteral("\u25cf "), 11, FontWeight::regular, presentation(grade).dotColor) +
                 span(htmlEscaped(range), 11, FontWeight::regular, Palette::sub);
  }
  return parts.join(QStringLiteral("&nbsp;&nbsp;&nbsp;"));
}

}  // namespace

std::string formatNumber(std::string_view format, double value) {
  const std::string conversion = conversionOf(format);
  // A conversion that does not end in 'f' (such as "%@") or no conversion gets std::to_string.
  // That has six decimals, so 3.0 becomes "3.000000".
  if (conversion.empty() || conversion.back() != 'f') return fill(format, std::to_string(value));
  char buffer[64];
  // The 64-byte buffer is cut off at 63 characters. Example: "%.0f" with 42.6 gives "43".
  std::snprintf(buffer, sizeof buffer, conversion.c_str(), value);
  return fill(format, buffer);
}

std::string formatInteger(std::string_view format, long long value) {
  const std::string conversion = conversionOf(format);
  if (conversion.empty() || conversion.back() != 'd') return fill(format, std::to_string(value));
  // The length modifier is added so the long long argument matches. "%02d" becomes "%02lld", and 3
  // gives "03".
  std::string withLength = conversion.substr(0, conversion.size() - 1) + "lld";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, withLength.c_str(), value);
  return fill(format, buffer);
}

std::string formatString(std::string_view format, std::string_view value) { return fill(format, std::string(value)); }

ResultSummaryModel summaryModel(const GazeAccuracyResult& result, AppLanguage language) {
  auto text = [language](std::string_view key) { return localizedText(language, key); };
  ResultSummaryModel model;
  model.title = text("result.title");
  // The big number uses a fixed "%.0f", not a table text, so it is the same in both languages.
  model.bigNumber = formatNumber("%.0f", result.medianPx);
  model.unit = text("detail.unit");
  // The grade comes from the median alone. Mean and maximum only appear as text.
  model.grade = gradeFor(result.medianPx);
  // The grade's own text key is looked up first and then spliced into "result.quality".
  model.quality = formatString(text("result.quality"), text(presentation(model.grade).textKey));
  model.mean = formatNumber(text("result.mean"), result.meanPx);
  model.max = formatNumber(text("result.max"), result.maxPx);
  model.done = text("button.done");
  model.recalibrate = text("button.recalibrate");
  model.perPoint = text("button.perPoint");
  return model;
}

ResultDetailModel detailModel(const GazeAccuracyResult& result, AppLanguage language) {
  ResultDetailModel model;
  for (size_t i = 0; i < result.perPoint.size(); ++i) {
    const GazePointAccuracy& point = result.perPoint[i];
    // Done in two passes. The first fills the "%02d" and leaves "P01 %@". The second fills "%@"
    // with the position name, giving for example "P01 Left upper".
    const std::string name = formatString(formatInteger("P%02d %@", static_cast<long long>(i + 1)),
                                          gazePointLabel(language, point.target.x, point.target.y));
    model.rows.push_back({name, formatNumber("%.1f", point.errorPx), gradeFor(point.errorPx)});
  }
  // The row count is the number of entries in `perPoint`, which is also the number of rows built
  // above.
  model.total = formatInteger(localizedText(language, "detail.total"), static_cast<long long>(result.perPoint.size()));
  model.back = "\u2039 " + localizedText(language, "button.back");
  model.done = localizedText(language, "button.done");
  // The range texts are fixed and are not looked up, so both languages show the same legend.
  model.legend = {{AccuracyGrade::excellent, "\u226430px"},
                  {AccuracyGrade::good, "31\u201360px"},
                  {AccuracyGrade::poor, ">60px"}};
  return model;
}

// ---------------------------------------------------------------------------
// PointMapView

PointMapView::PointMapView(std::vector<GazePointAccuracy> points, QWidget* parent)
    : QWidget(parent), points_(std::move(points)) {
  // Only the outline and dots are painted, so the area between them stays see-through.
  setAttribute(Qt::WA_TranslucentBackground);
}

QPointF PointMapView::pointPosition(const GazePointAccuracy& point, QSizeF size) {
  // The plot is inset 16 on every side. In the detail view's 460×290 map, a target at (0.5, 0.5)
  // is drawn at (230, 145) and (0, 0) at (16, 16). Values outside 0..1 are not clamped.
  const QRectF plot = QRectF(QPointF(0, 0), size).adjusted(16, 16, -16, -16);
  return {plot.left() + point.target.x * plot.width(), plot.top() + point.target.y * plot.height()};
}

void PointMapView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath outline;
  // The inset of half the 1.5 pen width keeps the whole stroke inside the widget, so the outline
  // is not clipped at the edges.
  outline.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
  painter.setPen(QPen(Palette::backdropLine.color(), 1.5));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(outline);

  // The pen is cleared before the dots so that they are filled without an outline.
  painter.setPen(Qt::NoPen);
  for (const GazePointAccuracy& point : points_) {
    const QPointF at = pointPosition(point, size());
    const AccuracyGrade grade = gradeFor(point.errorPx);
    // A poor target gets a wider faint halo of radius 10 under a solid dot of radius 7. Other
    // grades get a single 5.5 dot in their dot colour.
    if (grade == AccuracyGrade::poor) {
      painter.setBrush(Palette::bad.color(0.25));
      painter.drawEllipse(at, 10, 10);
      painter.setBrush(Palette::bad.color());
      painter.drawEllipse(at, 7, 7);
    } else {
      painter.setBrush(presentation(grade).dotColor.color());
      painter.drawEllipse(at, 5.5, 5.5);
    }
  }
}

// ---------------------------------------------------------------------------
// ResultOverlayView

ResultOverlayView::ResultOverlayView(GazeAccuracyResult result, QWidget* parent)
    : QWidget(parent), result_(std::move(result)) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The layout has a single cell. `rebuild` puts each face at (0, 0), centred, so a face keeps its
  // own size instead of filling the overlay.
  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

// The face is rebuilt even when the value is unchanged, and the texts are looked up again.
void ResultOverlayView::setShowsDetail(bool showsDetail) {
  showsDetail_ = showsDetail;
  rebuild();
}

void ResultOverlayView::rebuild() {
  if (content_) {
    // The face may be torn down from one of its own buttons; it goes once
    // control has returned to the event loop.
    layout()->removeWidget(content_);
    // Hiding and unparenting take the old face off screen and out of this view's children at once,
    // while `deleteLater` only delays its destruction.
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
    content_ = nullptr;
  }
  content_ = showsDetail_ ? buildDetail() : buildSummary();
  static_cast<QGridLayout*>(layout())->addWidget(content_, 0, 0, Qt::AlignCenter);
  content_->show();
}

QWidget* ResultOverlayView::buildSummary() {
  // The language is read only here. A language change shows on this face only after `rebuild` runs
  // again.
  const ResultSummaryModel model = summaryModel(result_, Localization::shared().language());
  // Button callbacks capture this guard instead of `this`. A callback does nothing once the
  // overlay is gone, for example after `onDone` has destroyed it.
  QPointer<ResultOverlayView> self(this);

  auto* card = new CardView(/*cornerRadius=*/14, Qt::white, /*shadow=*/true);
  card->setObjectName("summaryCard");
  card->setFixedWidth(360);
  auto* stack = new QVBoxLayout(card);
  stack->setContentsMargins(34, 26, 34, 22);
  stack->setSpacing(0);

  auto* title = makeLabel(model.title, 12, FontWeight::regular, Palette::sub, Qt::AlignHCenter);
  title->setObjectName("title");
  stack->addWidget(title);
  stack->addSpacing(2);

  // The number and unit are escaped before being wrapped, so table text cannot add markup. Both
  // runs share one label and one baseline.
  const QString bigNumber = span(htmlEscaped(model.bigNumber), 44, FontWeight::heavy, Palette::ink) + " " +
                            span(htmlEscaped(model.unit), 16, FontWeight::semibold, Palette::sub);
  auto* number = makeRichLabel(bigNumber, Qt::AlignHCenter);
  number->setObjectName("bigNumber");
  stack->addWidget(number);
  stack->addSpacing(10);

  const GradePresentation grade = presentation(model.grade);
  auto* tag = new TagLabel(QString::fromStdString(model.quality), grade.textColor, grade.tagFill.color(), 12,
                           FontWeight::bold);
  tag->setObjectName("gradeTag");
  tag->setCornerRadius(6);
  stack->addWidget(tag, 0, Qt::AlignHCenter);
  stack->addSpacing(14);

  stack->addWidget(makeSeparator(Palette::line));
  stack->addSpacing(10);

  auto* meanMax = new QHBoxLayout();
  meanMax->setSpacing(6);
  auto* mean = makeLabel(model.mean, 12, FontWeight::regular, Palette::sub, Qt::AlignLeft);
  mean->setObjectName("mean");
  auto* max = makeLabel(model.max, 12, FontWeight::regular, Palette::sub, Qt::AlignRight);
  max->setObjectName("max");
  meanMax->addWidget(mean);
  // The stretch pushes the mean to the left edge and the maximum to the right.
  meanMax->addWidget(makeFlexibleSpacer(), 1);
  meanMax->addWidget(max);
  stack->addLayout(meanMax);
  stack->addSpacing(16);

  auto* done = new RoundedButton(QString::fromStdString(model.done), RoundedButton::Style::primary, 14, [self] {
    if (self && self->onDone) self->onDone();
  });
  done->setObjectName("doneButton");
  done->setFixedHeight(40);
  stack->addWidget(done);
  stack->addSpacing(8);

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(6);
  auto* recalibrate =
      new RoundedButton(QString::fromStdString(model.recalibrate), RoundedButton::Style::ghost, 13, [self] {
        if (self && self->onRecalibrate) self->onRecalibrate();
      });
  recalibrate->setObjectName("recalibrateButton");
  auto* perPoint = new RoundedButton(QString::fromStdString(model.perPoint), RoundedButton::Style::link, 13, [self] {
    // Switching faces deletes the card that holds this button. Because of the deferred delete in
    // `rebuild`, that only happens after this callback has returned.
    if (self) self->setShowsDetail(true);
  });
  perPoint->setObjectName("perPointButton");
  bottom->addWidget(recalibrate, 0, Qt::AlignVCenter);
  bottom->addWidget(makeLabel("\u00b7", 13, FontWeight::regular, Palette::sub, Qt::AlignHCenter), 0, Qt::AlignVCenter);
  bottom->addWidget(perPoint, 0, Qt::AlignVCenter);
  // The row is wrapped in a widget so that `addWidget` can centre it as a unit; a bare layout
  // cannot be given an alignment.
  auto* bottomRow = new QWidget();
  bottomRow->setLayout(bottom);
  bottom->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(bottomRow, 0, Qt::AlignHCenter);
  return card;
}

QWidget* ResultOverlayView::buildDetail() {
  const ResultDetailModel model = detailModel(result_, Localization::shared().language());
  QPointer<ResultOverlayView> self(this);

  auto* detail = new QWidget();
  detail->setObjectName("detailView");
  detail->setAttribute(Qt::WA_TranslucentBackground);
  auto* stack = new QVBoxLayout(detail);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(18);

  auto* upper = new QHBoxLayout();
  upper->setSpacing(26);

  auto* mapColumn = new QVBoxLayout();
  mapColumn->setSpacing(10);
  // The map gets its own copy of the points and keeps no link to `result_`.
  auto* map = new PointMapView(result_.perPoint);
  map->setObjectName("pointMap");
  map->setFixedSize(460, 290);
  mapColumn->addWidget(map, 0, Qt::AlignHCenter);
  auto* legend = makeRichLabel(legendHtml(model), Qt::AlignHCenter);
  legend->setObjectName("legend");
  mapColumn->addWidget(legend, 0, Qt::AlignHCenter);
  upper->addLayout(mapColumn);

  auto* listCard = new CardView(/*cornerRadius=*/10, Qt::white, /*shadow=*/true);
  listCard->setObjectName("pointList");
  listCard->setFixedWidth(250);
  auto* list = new QVBoxLayout(listCard);
  list->setContentsMargins(14, 12, 14, 12);
  list->setSpacing(2);
  // Rows follow the order of `perPoint`. The list card has a fixed width, so long position names
  // are squeezed by the rows' size policies.
  for (const PointRowModel& row : model.rows) list->addWidget(new PointRow(row));
  auto* total = makeLabel(model.total, 11, FontWeight::regular, Palette::sub, Qt::AlignHCenter);
  total->setObjectName("total");
  list->addWidget(total);
  upper->addWidget(listCard, 0, Qt::AlignVCenter);
  stack->addLayout(upper);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(18);
  auto* back = new RoundedButton(QString::fromStdString(model.back), RoundedButton::Style::ghost, 13, [self] {
    // This is the opposite of the per-point button. It also deletes the face that holds it, after
    // the callback returns.
    if (self) self->setShowsDetail(false);
  });
  back->setObjectName("backButton");
  auto* done = new RoundedButton(QString::fromStdString(model.done), RoundedButton::Style::link, 13, [self] {
    if (self && self->onDone) self->onDone();
  });
  done->setObjectName("doneButton");
  buttons->addWidget(back, 0, Qt::AlignVCenter);
  buttons->addWidget(done, 0, Qt::AlignVCenter);
  auto* buttonRow = new QWidget();
  buttons->setContentsMargins(0, 0, 0, 0);
  buttonRow->setLayout(buttons);
  stack->addWidget(buttonRow, 0, Qt::AlignHCenter);
  return detail;
}

void ResultOverlayView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The fill covers the whole overlay on every paint and sits behind whichever face is shown.
  painter.fillRect(rect(), Palette::backdrop.color(0.92));
}

// Clicks on the backdrop stop here: the calibration view underneath would
// take one as a trigger.
void ResultOverlayView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void ResultOverlayView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

}  // namespace orvant
