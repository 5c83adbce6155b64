// A relay for tests: it takes the machine's tunnel (a WebSocket carrying
// the stream multiplexer, as the real relay's) and opens one multiplexed
// stream down it for every TCP connection a test makes to its device port,
// piping the bytes both ways. A control port lets the test refuse the next
// tunnel, leave out the subprotocol, close the tunnel with a code, and read
// what the relay saw.
//
// It also lists two paired devices, d1 and d2, at /api/v1/host/devices.
//
// It prints one JSON line with its three addresses and serves until its
// standard input closes.
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/xtaci/smux"
)

type refusal struct {
	status int
	body   string
}

type relay struct {
	mu            sync.Mutex
	ws            *websocket.Conn
	sess          *smux.Session
	refusals      []refusal
	noSubprotocol bool
	connects      int
	auth          string
	capability    string
	version       string
	closeCode     int
	closeReason   string
	closed        int
}

// wsConn is the WebSocket as a byte stream: each write one binary message,
// reads the bytes of successive messages.
type wsConn struct {
	ws  *websocket.Conn
	r   io.Reader
	wmu sync.Mutex
}

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.r == nil {
			_, r, err := c.ws.NextReader()
			if err != nil {
				return 0, err
			}
			c.r = r
		}
		n, err := c.r.Read(p)
		if err == io.EOF {
			c.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) Close() error { return c.ws.Close() }

func (rl *relay) connect(w http.ResponseWriter, r *http.Request) {
	rl.mu.Lock()
	rl.auth = r.Header.Get("Authorization")
	rl.capability = r.Header.Get("Quillmoor-Capability")
	rl.version = r.Header.Get("Quillmoor-Version")
	rl.connects++
	var ref *refusal
	if len(rl.refusals) > 0 {
		ref = &rl.refusals[0]
		rl.refusals = rl.refusals[1:]
	}
	noSub := rl.noSubprotocol
	rl.mu.Unlock()
	if ref != nil {
		w.WriteHeader(ref.status)
		io.WriteString(w, ref.body)
		return
	}
	up := websocket.Upgrader{ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10}
	if !noSub {
		up.Subprotocols = []string{"quillmoor-relay.v1"}
	}
	ws, err := up.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	conn := &wsConn{ws: ws}
	ws.SetCloseHandler(func(code int, text string) error {
		rl.mu.Lock()
		rl.closeCode, rl.closeReason = code, text
		rl.closed++
		rl.mu.Unlock()
		msg := websocket.FormatCloseMessage(code, "")
		ws.WriteControl(websocket.CloseMessage, msg, time.Now().Add(time.Second))
		return nil
	})
	cfg := smux.DefaultConfig()
	cfg.Version = 2
	cfg.KeepAliveInterval = 15 * time.Second
	cfg.KeepAliveTimeout = 45 * time.Second
	cfg.MaxReceiveBuffer = 4 << 20
	cfg.MaxStreamBuffer = 1 << 20
	sess, err := smux.Client(conn, cfg)
	if err != nil {
		ws.Close()
		return
	}
	rl.mu.Lock()
	rl.ws, rl.sess = ws, sess
	rl.mu.Unlock()
}

func (rl *relay) device(c net.Conn) {
	defer c.Close()
	var sess *smux.Session
	for i := 0; i < 200 && sess == nil; i++ {
		rl.mu.Lock()
		sess = rl.sess
		rl.mu.Unlock()
		if sess == nil {
			time.Sleep(50 * time.Millisecond)
		}
	}
	if sess == nil {
		return
	}
	st, err := sess.OpenStream()
	if err != nil {
		return
	}
	defer st.Close()
	// The multiplexer's streams close whole, never half: when either side
	// ends, both do.
	done := make(chan struct{}, 2)
	go func() { io.Copy(st, c); done <- struct{}{} }()
	go func() { io.Copy(c, st); done <- struct{}{} }()
	<-done
	st.Close()
	c.Close()
	<-done
}

func (rl *relay) control(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	switch r.URL.Path {
	case "/refuse":
		status, _ := strconv.Atoi(q.Get("status"))
		rl.mu.Lock()
		rl.refusals = append(rl.refusals, refusal{status, q.Get("body")})
		rl.mu.Unlock()
	case "/subprotocol":
		rl.mu.Lock()
		rl.noSubprotocol = q.Get("off") == "1"
		rl.mu.Unlock()
	case "/close":
		code, _ := strconv.Atoi(q.Get("code"))
		rl.mu.Lock()
		ws := rl.ws
		rl.ws, rl.sess = nil, nil
		rl.mu.Unlock()
		if ws == nil {
			http.Error(w, "no tunnel", 409)
			return
		}
		msg := websocket.FormatCloseMessage(code, q.Get("reason"))
		ws.WriteControl(websocket.CloseMessage, msg, time.Now().Add(time.Second))
		ws.Close()
	case "/state":
		rl.mu.Lock()
		st := map[string]any{
			"connected": rl.sess != nil && !rl.sess.IsClosed(), "connects": rl.connects,
			"auth": rl.auth, "capability": rl.capability, "version": rl.version,
			"closeCode": rl.closeCode, "closeReason": rl.closeReason, "closed": rl.closed,
		}
		rl.mu.Unlock()
		json.NewEncoder(w).Encode(st)
		return
	default:
		http.NotFound(w, r)
		return
	}
	w.WriteHeader(204)
}

func listen() net.Listener {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	return l
}

func main() {
	rl := &relay{}
	tl, dl, cl := listen(), listen(), listen()
	mux := http.NewServeMux()
	mux.HandleFunc("/api/v1/host/connect", rl.connect)
	// The paired devices: d1 and d2.
	mux.HandleFunc("/api/v1/host/devices", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		io.WriteString(w, `{"devices":[{"id":"d1","name":"phone"},{"id":"d2","name":"tablet"}],"hosts":[]}`)
	})
	go http.Serve(tl, mux)
	go http.Serve(cl, http.HandlerFunc(rl.control))
	go func() {
		for {
			c, err := dl.Accept()
			if err != nil {
				return
			}
			go rl.device(c)
		}
	}()
	out, _ := json.Marshal(map[string]string{
		"tunnel": "http://" + tl.Addr().String(), "device": dl.Addr().String(),
		"control": "http://" + cl.Addr().String(),
	})
	fmt.Println(string(out))
	io.Copy(io.Discard, os.Stdin)
}
