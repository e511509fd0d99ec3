// Fake backend for the desktop client's tests: the encrypted JSON-RPC endpoint, raw encrypted
// routes, "/health" and a DNS-over-HTTPS JSON "/resolve", over HTTP and HTTPS.
//
// Behaviour comes from a JSON file (-config) that is read again on every request, so a test
// can change it between calls:
//
//	{"methods": {"<rpc method>": {"result": <json>} | {"error": {"code": 401, "message": "..."}}
//	                            | {"status": 502, "raw": "<reply body as is>"}
//	                            | {"both": true, "result": ..., "error": ...} | {"null_result": true}
//	                            | {"id": "<reply id>"} | {"delay_ms": 100}},
//	 "health": {"<host>": {"status": 200, "message": "ok", "delay_ms": 0, "body_delay_ms": 0}},
//	 "resolve": {"status": 200, "body": "<DoH JSON text>"},
//	 "paths": {"/<path>": {"status": 500, "sealed": "<text to encrypt>", "raw": "<body as is>",
//	                      "content_type": "..."}},
//	 "stall": true}
//
// While "stall" is true every JSON-RPC request is read and held without an answer (a backend
// that accepts and never replies); once it turns false the held requests are answered.
//
// Unknown paths echo: the reply is sealed JSON with the method, decrypted body and headers.
// Every request is appended to -log as one JSON line (path, host, http method, rpc method,
// authorization header if any, headers).
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"
)

type rpcError struct {
	Code    int    `json:"code"`
	Message string `json:"message"`
}

type methodBehaviour struct {
	Result     json.RawMessage `json:"result"`
	Error      *rpcError       `json:"error"`
	Status     int             `json:"status"`
	Raw        *string         `json:"raw"`
	Both       bool            `json:"both"`
	NullResult bool            `json:"null_result"`
	ID         *string         `json:"id"`
	DelayMs    int             `json:"delay_ms"`
}

type healthBehaviour struct {
	Status      int    `json:"status"`
	Message     string `json:"message"`
	DelayMs     int    `json:"delay_ms"`
	BodyDelayMs int    `json:"body_delay_ms"`
}

type pathBehaviour struct {
	Status      int     `json:"status"`
	Sealed      *string `json:"sealed"`
	Raw         *string `json:"raw"`
	ContentType string  `json:"content_type"`
}

type config struct {
	Methods map[string]methodBehaviour `json:"methods"`
	Health  map[string]healthBehaviour `json:"health"`
	Resolve *struct {
		Status int    `json:"status"`
		Body   string `json:"body"`
	} `json:"resolve"`
	Paths map[string]pathBehaviour `json:"paths"`
	Stall bool                     `json:"stall"`
}

var (
	gcm        cipher.AEAD
	configPath string
	logMu      sync.Mutex
	logFile    *os.File
)

func loadConfig() config {
	var c config
	if configPath == "" {
		return c
	}
	data, err := os.ReadFile(configPath)
	if err != nil {
		return c
	}
	if err := json.Unmarshal(data, &c); err != nil {
		log.Printf("config: %v", err)
	}
	return c
}

func seal(plain []byte) string {
	nonce := make([]byte, gcm.NonceSize())
	if _, err := rand.Read(nonce); err != nil {
		panic(err)
	}
	return base64.StdEncoding.EncodeToString(gcm.Seal(nonce, nonce, plain, nil))
}

func open(body string) ([]byte, error) {
	raw, err := base64.StdEncoding.Strict().DecodeString(body)
	if err != nil {
		return nil, err
	}
	if len(raw) < gcm.NonceSize() {
		return nil, fmt.Errorf("too short")
	}
	return gcm.Open(nil, raw[:gcm.NonceSize()], raw[gcm.NonceSize():], nil)
}

func record(r *http.Request, rpcMethod string) {
	entry := map[string]any{
		"path": r.URL.Path, "query": r.URL.RawQuery, "host": r.Host, "http_method": r.Method,
		"rpc_method": rpcMethod, "headers": r.Header,
	}
	if auth, ok := r.Header["Authorization"]; ok {
		entry["authorization"] = auth
	}
	line, _ := json.Marshal(entry)
	logMu.Lock()
	defer logMu.Unlock()
	if logFile != nil {
		logFile.Write(append(line, '\n'))
	}
}

func hostOnly(hostport string) string {
	if h, _, err := net.SplitHostPort(hostport); err == nil {
		return h
	}
	return hostport
}

func handleRPC(w http.ResponseWriter, r *http.Request, c config) {
	body, _ := io.ReadAll(r.Body)
	for c.Stall {
		select {
		case <-r.Context().Done():
			return
		case <-time.After(100 * time.Millisecond):
		}
		c = loadConfig()
	}
	plain, err := open(string(body))
	if err != nil {
		record(r, "")
		http.Error(w, "cannot decrypt: "+err.Error(), http.StatusBadRequest)
		return
	}
	var req struct {
		JSONRPC string          `json:"jsonrpc"`
		Method  string          `json:"method"`
		Params  json.RawMessage `json:"params"`
		ID      string          `json:"id"`
	}
	if err := json.Unmarshal(plain, &req); err != nil || req.JSONRPC != "2.0" {
		record(r, "")
		http.Error(w, "bad envelope", http.StatusBadRequest)
		return
	}
	record(r, req.Method)
	behaviour, ok := c.Methods[req.Method]
	if !ok {
		behaviour = methodBehaviour{Error: &rpcError{Code: -32601, Message: "Method not found: " + req.Method}}
	}
	if behaviour.DelayMs > 0 {
		time.Sleep(time.Duration(behaviour.DelayMs) * time.Millisecond)
	}
	if behaviour.Status != 0 && behaviour.Status != 200 || behaviour.Raw != nil {
		status := behaviour.Status
		if status == 0 {
			status = 200
		}
		w.WriteHeader(status)
		if behaviour.Raw != nil {
			io.WriteString(w, *behaviour.Raw)
		}
		return
	}
	reply := map[string]any{"jsonrpc": "2.0", "id": req.ID}
	if behaviour.ID != nil {
		reply["id"] = *behaviour.ID
	}
	switch {
	case behaviour.NullResult:
		reply["result"] = nil
	case behaviour.Error != nil:
		reply["error"] = behaviour.Error
		if behaviour.Both {
			reply["result"] = behaviour.Result
		}
	default:
		reply["result"] = behaviour.Result
		// The request's params come back when the table gives no result, so tests can read them.
		if behaviour.Result == nil {
			reply["result"] = map[string]any{"params": req.Params}
		}
	}
	out, _ := json.Marshal(reply)
	w.Header().Set("Content-Type", "text/plain")
	io.WriteString(w, seal(out))
}

func handleHealth(w http.ResponseWriter, r *http.Request, c config) {
	record(r, "")
	behaviour, ok := c.Health[hostOnly(r.Host)]
	if !ok {
		behaviour = healthBehaviour{Status: 200, Message: "ok"}
	}
	if behaviour.DelayMs > 0 {
		time.Sleep(time.Duration(behaviour.DelayMs) * time.Millisecond)
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(behaviour.Status)
	if behaviour.Status == 204 {
		return
	}
	if f, ok := w.(http.Flusher); ok {
		f.Flush()
	}
	if behaviour.BodyDelayMs > 0 {
		time.Sleep(time.Duration(behaviour.BodyDelayMs) * time.Millisecond)
	}
	out, _ := json.Marshal(map[string]string{"message": behaviour.Message, "status": "healthy"})
	w.Write(out)
}

func handleResolve(w http.ResponseWriter, r *http.Request, c config) {
	record(r, "")
	if c.Resolve == nil {
		http.Error(w, "no answer configured", http.StatusNotFound)
		return
	}
	status := c.Resolve.Status
	if status == 0 {
		status = 200
	}
	w.Header().Set("Content-Type", "application/dns-json")
	w.WriteHeader(status)
	io.WriteString(w, c.Resolve.Body)
}

func handleRaw(w http.ResponseWriter, r *http.Request, c config) {
	record(r, "")
	if behaviour, ok := c.Paths[r.URL.Path]; ok {
		if behaviour.ContentType != "" {
			w.Header().Set("Content-Type", behaviour.ContentType)
		}
		status := behaviour.Status
		if status == 0 {
			status = 200
		}
		w.WriteHeader(status)
		if behaviour.Sealed != nil {
			io.WriteString(w, seal([]byte(*behaviour.Sealed)))
		} else if behaviour.Raw != nil {
			io.WriteString(w, *behaviour.Raw)
		}
		return
	}
	echo := map[string]any{"method": r.Method, "path": r.URL.Path, "headers": r.Header}
	if r.Method == http.MethodPost {
		body, _ := io.ReadAll(r.Body)
		plain, err := open(string(body))
		if err != nil {
			http.Error(w, "cannot decrypt: "+err.Error(), http.StatusBadRequest)
			return
		}
		echo["body"] = string(plain)
	}
	out, _ := json.Marshal(echo)
	io.WriteString(w, seal(out))
}

func handler(w http.ResponseWriter, r *http.Request) {
	c := loadConfig()
	switch {
	case r.URL.Path == "/api/encryption/rpc" && r.Method == http.MethodPost:
		handleRPC(w, r, c)
	case r.URL.Path == "/health":
		handleHealth(w, r, c)
	case r.URL.Path == "/resolve":
		handleResolve(w, r, c)
	default:
		handleRaw(w, r, c)
	}
}

func listen(addr string) net.Listener {
	l, err := net.Listen("tcp", addr)
	if err != nil {
		log.Fatalf("listen %s: %v", addr, err)
	}
	return l
}

func main() {
	keyHex := flag.String("key", "", "backend key, 64 hex digits")
	httpAddr := flag.String("http", "127.0.0.1:0", "plain HTTP listen address")
	httpsAddr := flag.String("https", "", "HTTPS listen address (needs -cert and -certkey)")
	certFile := flag.String("cert", "", "TLS certificate (PEM)")
	certKey := flag.String("certkey", "", "TLS private key (PEM)")
	logPath := flag.String("log", "", "append one JSON line per request here")
	flag.StringVar(&configPath, "config", "", "behaviour file, read on every request")
	flag.Parse()

	key, err := hex.DecodeString(*keyHex)
	if err != nil || len(key) != 32 {
		log.Fatalf("-key must be 64 hex digits")
	}
	block, _ := aes.NewCipher(key)
	gcm, _ = cipher.NewGCM(block)
	if *logPath != "" {
		logFile, err = os.OpenFile(*logPath, os.O_CREATE|os.O_APPEND|os.O_WRONLY, 0o600)
		if err != nil {
			log.Fatal(err)
		}
	}
	mux := http.HandlerFunc(handler)
	plain := listen(*httpAddr)
	go func() { log.Fatal(http.Serve(plain, mux)) }()
	ports := []string{"http=" + strings.TrimPrefix(plain.Addr().String(), "127.0.0.1:")}
	if *httpsAddr != "" {
		tlsListener := listen(*httpsAddr)
		ports = append(ports, "https="+strings.TrimPrefix(tlsListener.Addr().String(), "127.0.0.1:"))
		go func() { log.Fatal(http.ServeTLS(tlsListener, mux, *certFile, *certKey)) }()
	}
	fmt.Println(strings.Join(ports, " "))
	os.Stdout.Sync()
	select {}
}
