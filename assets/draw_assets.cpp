// Draws the program's two pictures: `draw_assets <assets folder>`.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

// Fills a transparent square image with a rounded green square whose corner radius is 22% of the
// side, then draws a dark letter from three rectangles on top.
QImage draw_logo(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x7C, 0xFF, 0x77));
    p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
    // The "H" as three bars, so the letter does not depend on an installed font.
    p.setBrush(QColor(0x07, 0x10, 0x08));
    // For size 256: stem 33.28, top 61.44 and height 133.12, so both bars run from y 61.44 to
    // 194.56.
    const qreal stem = size * 0.13, top = size * 0.24, height = size * 0.52;
    p.drawRoundedRect(QRectF(size * 0.27, top, stem, height), stem * 0.2, stem * 0.2);
    // The right bar ends at 0.73 of the side, which mirrors the left bar's start at 0.27 about the
    // centre.
    p.drawRoundedRect(QRectF(size * 0.73 - stem, top, stem, height), stem * 0.2, stem * 0.2);
    // The crossbar runs from the middle of the left stem to the middle of the right stem and is
    // centred on half the height.
    p.drawRect(QRectF(size * 0.27 + stem * 0.5, size * 0.5 - stem * 0.5, size * 0.46 - stem, stem));
    return image;
}

QImage draw_cloud(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath cloud;
    const qreal s = size;
    cloud.addEllipse(QPointF(s * 0.33, s * 0.58), s * 0.17, s * 0.17);
    cloud.addEllipse(QPointF(s * 0.52, s * 0.45), s * 0.23, s * 0.23);
    cloud.addEllipse(QPointF(s * 0.70, s * 0.58), s * 0.16, s * 0.16);
    cloud.addRoundedRect(QRectF(s * 0.16, s * 0.52, s * 0.70, s * 0.22), s * 0.11, s * 0.11);
    // A path's default fill rule is odd-even, so the overlaps would be left unfilled and the pen
    // would stroke every inner edge; simplifying merges the shapes into one outline.
    cloud = cloud.simplified();
    QLinearGradient fill(0, s * 0.22, 0, s * 0.75);
    fill.setColorAt(0, QColor(0xA8, 0xFF, 0xA4));
    fill.setColorAt(1, QColor(0x56, 0xD8, 0x6C));
    p.setPen(QPen(QColor(0x19, 0x35, 0x1F), s * 0.025));
    p.setBrush(fill);
    p.drawPath(cloud);
    return image;
}

} // namespace

int main(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // The second save runs only if the first succeeds, and the exit status is 1 when either one
    // fails.
    const bool ok = draw_logo(256).save(folder + QStringLiteral("/Halcyrix.png")) &&
                    draw_cloud(128).save(folder + QStringLiteral("/icloud.png"));
    return ok ? 0 : 1;
}
