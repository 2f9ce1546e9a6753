/*
 * Loads Windows bitmaps from disk or Qt resources and turns them into pixmaps and button icons
 * with one see-through colour. Both loaders end in LoadFromBytes, which checks and decodes; both
 * drawing routes go through Transparent, which samples the key colour anew on each call.
 */
#include "platform/gui/Graphics.h"

#include <QBitmap>
#include <QFile>
#include <vector>

#include "platform/rtl/Classes.h"

namespace {

QPixmap Transparent(const QImage& image) {
    if (image.isNull()) return {};
    QPixmap pixmap = QPixmap::fromImage(image);
    QColor key = image.pixelColor(0, image.height() - 1);
    pixmap.setMask(QBitmap::fromImage(image.createMaskFromColor(key.rgb(), Qt::MaskInColor)));
    return pixmap;
}

}  // namespace

void TBitmap::LoadFromBytes(const QByteArray& Bytes) {
    // Decoding into a local image keeps the previous picture when this throws. The length test
    // comes before the two signature bytes are read, so empty input is rejected too.
    QImage image;
    if (Bytes.size() < 2 || Bytes[0] != 'B' || Bytes[1] != 'M' || !image.loadFromData(Bytes, "BMP"))
        throw EInvalidGraphic(SInvalidBitmap);
    FImage = std::move(image);
}

void TBitmap::LoadFromFile(const std::string& FileName) {
    TFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
    std::int64_t size = stream.Size();
    QByteArray bytes(static_cast<qsizetype>(size), '\0');
    stream.ReadBuffer(bytes.data(), size);
    LoadFromBytes(bytes);
}

void TBitmap::LoadFromResource(const QString& Name) {
    QFile file(Name);
    if (!file.open(QIODevice::ReadOnly)) throw EInvalidGraphic(SInvalidBitmap);
    LoadFromBytes(file.readAll());
}

QPixmap TBitmap::TransparentPixmap() const { return Transparent(FImage); }

QIcon GlyphIcon(const TBitmap& Glyph, int NumGlyphs) {
    QIcon icon;
    if (Glyph.Empty() || NumGlyphs < 1) return icon;
    // A strip 32 pixels wide with 2 images gives w = 16: columns 0 to 15 are normal, 16 to 31
    // disabled. Each part is cut out before Transparent sees it, so its own bottom-left pixel
    // decides its key colour. Images after the second are not used.
    int w = Glyph.Width() / NumGlyphs;
    icon.addPixmap(Transparent(Glyph.Image().copy(0, 0, w, Glyph.Height())), QIcon::Normal);
    if (NumGlyphs >= 2)
        icon.addPixmap(Transparent(Glyph.Image().copy(w, 0, w, Glyph.Height())), QIcon::Disabled);
    return icon;
}
