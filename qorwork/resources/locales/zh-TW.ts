<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW" sourcelanguage="en_US">
<context>
    <name>KAutoUpdater</name>
    <message>
        <source>Update</source>
        <translation>更新</translation>
    </message>
    <message>
        <source>The new version is ready to upgrade</source>
        <translation>新版本已就緒，可以升級</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>立即安裝</translation>
    </message>
    <message>
        <source>Later</source>
        <translation>稍後</translation>
    </message>
</context>
<context>
    <name>KBrowserLoadErrorHandler</name>
    <message>
        <source>Reload</source>
        <translation>重新載入</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>關閉</translation>
    </message>
    <message>
        <source>Try reload to solve this problem.</source>
        <translation>嘗試重新載入以解決這個問題。</translation>
    </message>
    <message>
        <source>Try exit and reopen this application.</source>
        <translation>嘗試結束並重新開啟本應用程式。</translation>
    </message>
    <message>
        <source>Check the network connection</source>
        <translation>檢查網路連線</translation>
    </message>
    <message>
        <source>Check the proxy server, firewall, and DNS configuration</source>
        <translation>檢查代理伺服器、防火牆和 DNS 設定</translation>
    </message>
    <message>
        <source>Aw, Snap!</source>
        <translation>糟糕，出錯了！</translation>
    </message>
    <message>
        <source>Something went wrong while displaying this page.</source>
        <translation>顯示這個網頁時發生錯誤。</translation>
    </message>
    <message>
        <source>Server error</source>
        <translation>伺服器錯誤</translation>
    </message>
    <message>
        <source>Can not reach server</source>
        <translation>無法連線到伺服器</translation>
    </message>
    <message>
        <source>Please try the following:</source>
        <translation>請嘗試以下操作：</translation>
    </message>
</context>
<context>
    <name>KConfigs</name>
    <message>
        <source>QorWork</source>
        <comment>Product Name</comment>
        <translation>Qor 雲文檔</translation>
    </message>
    <message>
        <source>Drive</source>
        <comment>Batch download default folder name</comment>
        <translation>下載</translation>
    </message>
</context>
<context>
    <name>KCustomUpdateMsgBox</name>
    <message>
        <source>Install</source>
        <translation>立即安裝</translation>
    </message>
</context>
<context>
    <name>KDownloadManager</name>
    <message>
        <source>All files (*)</source>
        <translation>所有檔案 (*)</translation>
    </message>
</context>
<context>
    <name>KxSystemTray</name>
    <message>
        <source>Show</source>
        <translation>顯示主視窗</translation>
    </message>
    <message>
        <source>About/Check for update</source>
        <translation>關於/檢查更新</translation>
    </message>
    <message>
        <source>Extract app log</source>
        <translation>匯出應用程式記錄檔</translation>
    </message>
    <message>
        <source>Logout</source>
        <translation>登出</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>結束</translation>
    </message>
    <message>
        <source>Start to extract log</source>
        <translation>開始匯出記錄檔</translation>
    </message>
    <message>
        <source>Log extracted. Click to open the folder</source>
        <translation>記錄檔已匯出，按一下即可開啟資料夾</translation>
    </message>
    <message>
        <source>Failed to extract log, please try again</source>
        <translation>記錄檔匯出失敗，請再試一次</translation>
    </message>
</context>
<context>
    <name>KxWindowTitleBar</name>
    <message>
        <source>Minimize</source>
        <translation>最小化</translation>
    </message>
    <message>
        <source>Restore</source>
        <translation>還原</translation>
    </message>
    <message>
        <source>Maximize</source>
        <translation>最大化</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>關閉</translation>
    </message>
</context>
</TS>
