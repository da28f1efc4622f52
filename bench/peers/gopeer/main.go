// The Go peer of the HTTP benchmark: the prediction route as a typical implementation of this
// service would serve it with nothing but Go's standard library (net/http, encoding/json), while
// predictions are off. Per request it does the work velmora does before its 501 answer: routing,
// the method check, the query decoded (a malformed launch_latitude is refused with 400), the JSON
// body decoded into the prediction parameters (a malformed body is refused with 400), three JSON
// log lines (started, the 501 error, done) through a sampler like a production structured
// logger's, and the same 501 answer: status, Content-Type and body byte for byte.
//
// Standard library only, so that Debian's golang-go builds it offline (run-gopeer). It listens on
// 127.0.0.1:$PORT; GOMAXPROCS, set by run-gopeer, gives it as many threads as velmora has workers.
package main

import (
	"encoding/json"
	"fmt"
	"math"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"
)

const notImplemented = `{"message":"not implemented","details":"please wait"}`

// The prediction parameters of the API, every one optional: decoding fills what the body has,
// as velmora's decoder does before it checks anything.
type params struct {
	LaunchLatitude  *float64 `json:"launch_latitude,omitempty"`
	LaunchLongitude *float64 `json:"launch_longitude,omitempty"`
	LaunchDatetime  *string  `json:"launch_datetime,omitempty"`
	LaunchAltitude  *float64 `json:"launch_altitude,omitempty"`
	Profile         *string  `json:"profile,omitempty"`
	AscentRate      *float64 `json:"ascent_rate,omitempty"`
	BurstAltitude   *float64 `json:"burst_altitude,omitempty"`
	DescentRate     *float64 `json:"descent_rate,omitempty"`
	FloatAltitude   *float64 `json:"float_altitude,omitempty"`
	Format          *string  `json:"format,omitempty"`
}

// Sampling as structured loggers for production do it: of each level and message, the first 100
// lines of every second are written, then every 100th. Without it the peer would spend its time
// writing three lines per request, which no service in production does at this rate either.
const (
	sampleFirst      = 100
	sampleThereafter = 100
)

type window struct {
	start int64 // UnixNano of the second's first line
	count int64 // lines of the level and message in that second
}

var (
	samplerMu sync.Mutex
	windows   = map[string]*window{}
	stderrMu  sync.Mutex // whole lines: concurrent writes never interleave
)

func logLine(level, msg, extra string) {
	now := time.Now().UnixNano()
	key := level + msg
	samplerMu.Lock()
	w := windows[key]
	if w == nil || now-w.start > int64(time.Second) {
		w = &window{start: now}
		windows[key] = w
	}
	w.count++
	n := w.count
	samplerMu.Unlock()
	if n > sampleFirst && (n-sampleFirst)%sampleThereafter != 0 {
		return
	}
	line := fmt.Sprintf(`{"level":%q,"ts":%f,"caller":"gopeer/main.go:1","msg":%q,`+
		`"operationId":"performPrediction"%s}`+"\n", level, float64(now)/1e9, msg, extra)
	stderrMu.Lock()
	os.Stderr.WriteString(line)
	stderrMu.Unlock()
}

func badRequest(w http.ResponseWriter, body []byte) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(http.StatusBadRequest)
	w.Write(body)
}

func handler(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path != "/api/v1/prediction" {
		http.NotFound(w, r)
		return
	}
	if r.Method != http.MethodPost {
		w.Header().Set("Allow", http.MethodPost)
		w.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	var p params
	if v := r.URL.Query().Get("launch_latitude"); v != "" {
		f, err := strconv.ParseFloat(v, 64)
		if err != nil || math.IsNaN(f) {
			badRequest(w, []byte(`{"error_message":"bad"}`))
			return
		}
		p.LaunchLatitude = &f
	}
	if r.ContentLength != 0 {
		if err := json.NewDecoder(r.Body).Decode(&p); err != nil {
			b, _ := json.Marshal(map[string]string{"error_message": err.Error()})
			badRequest(w, b)
			return
		}
	}
	start := time.Now()
	logLine("info", "started request", "")
	logLine("error", "request error",
		`,"status_code":501,"message":"not implemented","details":"please wait"`)
	logLine("info", "done request",
		fmt.Sprintf(`,"duration_ms":%g`, float64(time.Since(start).Microseconds())/1000))
	w.Header().Set("Content-Type", "application/json; charset=utf-8")
	w.WriteHeader(http.StatusNotImplemented)
	w.Write([]byte(notImplemented))
}

func main() {
	port := os.Getenv("PORT")
	if port == "" {
		fmt.Fprintln(os.Stdout, "gopeer: PORT is not set")
		os.Exit(2)
	}
	err := http.ListenAndServe("127.0.0.1:"+port, http.HandlerFunc(handler))
	// Standard error carries the log lines and run-gopeer sends it to /dev/null, as the benchmark
	// does with velmora's: a failure to listen goes to standard output instead, so that
	// scripts/bench-http shows why nothing answers on the port.
	fmt.Fprintln(os.Stdout, "gopeer:", err)
	os.Exit(1)
}
