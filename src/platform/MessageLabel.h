#pragma once

#include <QLabel>

// A label for the system's messages, whose texts break lines with "\r" (character 13): the
// text is kept as given and shown with the breaks.
class MessageLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

    void setMessage(const QString& message);
    const QString& message() const { return message_; }

private:
    QString message_;
};
