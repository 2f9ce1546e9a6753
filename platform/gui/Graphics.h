// Bitmaps, glyphs and the class library's colour names.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <string>

#include "platform/rtl/SysUtils.h"

PLIMO_EXCEPTION(EInvalidGraphic, Exception);
inline constexpr const char* SInvalidBitmap = "Bitmap image is not valid";

inline const QColor clBlack(0, 0, 0);
inline const QColor clGreen(0, 128, 0);
inline const QColor clGray(128, 128, 128);
inline const QColor clBlue(0, 0, 255);
inline const QColor clWhite(255, 255, 255);

class TBitmap : public TObject {
public:
    // Reads a Windows bitmap file (opened for reading, shared with readers only): EFOpenError when
    // it cannot be opened, EInvalidGraphic when it is no bitmap.
    void LoadFromFile(const std::string& FileName);
    // Loads a bitmap file from Qt's resources (the program's built-in pictures).
    void LoadFromResource(const QString& Name);
    int Width() const { return FImage.width(); }
    int Height() const { return FImage.height(); }
    bool Empty() const { return FImage.isNull(); }
    const QImage& Image() const { return FImage; }
    // The picture with its bottom-left pixel's colour made see-through, as a transparent
    // image or glyph draws it.
    QPixmap TransparentPixmap() const;

private:
    void LoadFromBytes(const QByteArray& Bytes);
    QImage FImage;
};

// A button glyph: a bitmap of NumGlyphs images of equal width side by side, the first for the
// normal state and the second for the disabled one, each transparent in its bottom-left colour.
QIcon GlyphIcon(const TBitmap& Glyph, int NumGlyphs);
