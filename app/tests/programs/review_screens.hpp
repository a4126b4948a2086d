// The review window's states for the screen renderer: each from a review
// model on the fake platform, driven through a scripted stand-in agent.
#pragma once

#include <QDir>
#include <QImage>

#include <functional>

class QWidget;

// Renders every state into `output` with `capture`; returns the failures.
int renderReviewScreens(const QDir& output, const std::function<QImage(QWidget&)>& capture);
