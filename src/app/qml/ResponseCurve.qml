import QtQuick
import QuonMixer

// The equaliser's frequency response, computed by the signal processor's own response function
// (Mixer.responseCurve), so the picture always matches what is heard.
Canvas {
    id: canvas
    objectName: "responseCurve"
    property var bands: []
    property bool eqEnabled: true
    readonly property int points: 72
    Accessible.ignored: true

    onBandsChanged: requestPaint()
    onEqEnabledChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    function yFor(gain) {
        const c = Math.min(Math.max(gain, -14), 14) / 14
        return 0.5 * height - 0.44 * height * c
    }
    function xFor(f) {
        if (f >= 20000)
            return width
        return width * (Math.log10(Math.max(f, 20)) - Math.log10(20)) / 3
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const w = width, h = height
        if (w <= 8 || h <= 8)
            return
        // Rounded frame.
        ctx.save()
        ctx.beginPath()
        ctx.roundedRect(0, 0, w, h, 7, 7)
        ctx.fillStyle = Qt.rgba(0, 0, 0, 0.24)
        ctx.fill()
        ctx.clip()
        // Grid: -6, 0, +6 dB.
        const grid = [-6, 0, 6]
        for (let g of grid) {
            ctx.beginPath()
            ctx.setLineDash(g === 0 ? [] : [3, 3])
            ctx.lineWidth = g === 0 ? 0.85 : 0.6
            ctx.strokeStyle = Qt.rgba(1, 1, 1, g === 0 ? 0.18 : 0.07)
            ctx.moveTo(0, yFor(g))
            ctx.lineTo(w, yFor(g))
            ctx.stroke()
        }
        ctx.setLineDash([])
        for (let f of [100, 1000, 10000]) {
            ctx.beginPath()
            ctx.lineWidth = 0.6
            ctx.strokeStyle = Qt.rgba(1, 1, 1, 0.06)
            ctx.moveTo(xFor(f), 2)
            ctx.lineTo(xFor(f), h - 2)
            ctx.stroke()
        }
        // Curve.
        const freqs = []
        for (let i = 0; i < points; ++i)
            freqs.push(20 * Math.pow(1000, i / (points - 1)))
        const gains = Mixer.responseCurve(freqs)
        const base = eqEnabled ? Theme.accent : Qt.rgba(1, 1, 1, 0.32)
        const a = eqEnabled ? 0.3 : 0.1
        const b = eqEnabled ? 0.95 : 0.45
        const y0 = 0.5 * h
        ctx.beginPath()
        for (let i = 0; i < points; ++i) {
            const x = w * i / (points - 1)
            if (i === 0)
                ctx.moveTo(x, yFor(gains[i]))
            else
                ctx.lineTo(x, yFor(gains[i]))
        }
        ctx.lineTo(w, y0)
        ctx.lineTo(0, y0)
        ctx.closePath()
        const gradient = ctx.createLinearGradient(0, 0, 0, h)
        gradient.addColorStop(0, Qt.rgba(base.r, base.g, base.b, base.a * a))
        gradient.addColorStop(1, Qt.rgba(base.r, base.g, base.b, base.a * 0.03))
        ctx.fillStyle = gradient
        ctx.fill()
        ctx.beginPath()
        for (let i = 0; i < points; ++i) {
            const x = w * i / (points - 1)
            if (i === 0)
                ctx.moveTo(x, yFor(gains[i]))
            else
                ctx.lineTo(x, yFor(gains[i]))
        }
        ctx.lineWidth = 1.75
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.strokeStyle = Qt.rgba(base.r, base.g, base.b, base.a * b)
        ctx.stroke()
        // Band markers.
        if (eqEnabled) {
            ctx.fillStyle = Theme.accent
            for (let band of bands) {
                if (Math.abs(band.gainDB) <= 0.15)
                    continue
                ctx.beginPath()
                ctx.arc(xFor(band.frequencyHz), yFor(Mixer.bandResponseDB(band.frequencyHz)), 2.2, 0, 2 * Math.PI)
                ctx.fill()
            }
        }
        ctx.restore()
        ctx.beginPath()
        ctx.roundedRect(0.5, 0.5, w - 1, h - 1, 7, 7)
        ctx.lineWidth = 0.65
        ctx.strokeStyle = Theme.alpha(Theme.borderSubtle, 0.75)
        ctx.stroke()
    }
}
